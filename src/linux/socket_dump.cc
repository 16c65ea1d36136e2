// The socket dump: sock_diag requests over netlink for the IPv4 and the
// IPv6 TCP sockets of the blocks, in one walk of the kernel's table where
// it serves that.

#include "linux/socket_dump.h"
#include "linux/socket_dump_testing.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "linux/diag_datagram.h"
#include "linux/diag_filter.h"
#include "linux/owned.h"

namespace linux_platform {

namespace {

const size_t kBufferSize = 64 * 1024;

// Every state, the kernel's pseudo-state of bound-but-idle sockets
// (TCP_BOUND_INACTIVE, from Linux 6.8) included.
const uint32_t kEveryState = ~0u;

// The request of a dump: a netlink header, the request of its kind (the
// per-family inet_diag_req_v2 or the inet_diag_req that asks for both
// families), then the port filter and the protocol, each an attribute.
struct DumpRequest {
    nlmsghdr header;
    union {
        inet_diag_req_v2 byFamily;
        inet_diag_req bothFamilies;
    } request;
    unsigned char attributes[NLA_HDRLEN + kMostFilterBytes + NLA_HDRLEN + 4];
};

// Appends an attribute of type with value to message, whose length grows.
void addAttribute(DumpRequest* message, size_t* length, uint16_t type, const void* value,
                  size_t valueLength) {
    nlattr header;
    header.nla_type = type;
    header.nla_len = static_cast<uint16_t>(NLA_HDRLEN + valueLength);
    unsigned char* at = reinterpret_cast<unsigned char*>(message) + *length;
    std::memcpy(at, &header, sizeof header);
    std::memcpy(at + NLA_HDRLEN, value, valueLength);
    *length += NLA_ALIGN(NLA_HDRLEN + valueLength);
}

// What a dump asks for, and who reads its answer.
struct DumpAsked {
    uint32_t protocol;      // IPPROTO_TCP or IPPROTO_MPTCP
    uint8_t extensions;     // idiag_ext bits
    const PortBlocks* filter;  // the port filter the kernel runs, or none
};

typedef DumpStep (*DatagramReader)(const void* data, size_t length, uint32_t sequence,
                                   void* context, ReadFailure* failure);

// How a dump ended. kRefused: the kernel answered that it does not serve
// the request (see isRefusal), at its start or part way.
enum DumpOutcome { kDumped, kRefused, kFailed };

// The errnos with which a kernel refuses a kind of request rather than
// failing to serve it: EINVAL for a message type it does not know (or a
// filter it will not run), EOPNOTSUPP when the inet_diag handler of the
// older request is missing, ENOENT, EPROTONOSUPPORT and EAFNOSUPPORT when
// it has no handler for the protocol or family asked.
bool isRefusal(int error) {
    return error == EINVAL || error == EOPNOTSUPP || error == ENOENT ||
           error == EPROTONOSUPPORT || error == EAFNOSUPPORT;
}

// The request of a dump of family's sockets (AF_UNSPEC: both families, in
// the older request's one walk) with sequence number sequence, into
// message; returns its length.
size_t buildRequest(uint8_t family, const DumpAsked& asked, uint32_t sequence,
                    DumpRequest* message) {
    std::memset(message, 0, sizeof *message);
    size_t length;
    if (family == AF_UNSPEC) {
        // The kernel serves this request with the protocol of its type and
        // both families: it walks its table once, whatever family is given.
        message->header.nlmsg_type = TCPDIAG_GETSOCK;
        message->request.bothFamilies.idiag_family = AF_UNSPEC;
        message->request.bothFamilies.idiag_ext = asked.extensions;
        message->request.bothFamilies.idiag_states = kEveryState;
        length = NLMSG_HDRLEN + sizeof message->request.bothFamilies;
    } else {
        message->header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message->request.byFamily.sdiag_family = family;
        message->request.byFamily.sdiag_protocol =
            asked.protocol > 255 ? 0 : static_cast<uint8_t>(asked.protocol);
        message->request.byFamily.idiag_ext = asked.extensions;
        message->request.byFamily.idiag_states = kEveryState;
        length = NLMSG_HDRLEN + sizeof message->request.byFamily;
    }
    if (asked.filter != nullptr) {
        unsigned char filter[kMostFilterBytes];
        addAttribute(message, &length, INET_DIAG_REQ_BYTECODE, filter,
                     blockFilter(*asked.filter, filter));
    }
    // A protocol past 255 (MPTCP is 262) goes in an attribute of its own
    // (Linux 5.9 and later).
    if (asked.protocol > 255) {
        addAttribute(message, &length, INET_DIAG_REQ_PROTOCOL, &asked.protocol,
                     sizeof asked.protocol);
    }
    message->header.nlmsg_len = static_cast<uint32_t>(length);
    message->header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message->header.nlmsg_seq = sequence;
    return length;
}

// One dump of family's sockets (AF_UNSPEC: both) over sock, whose answer is
// read through buffer (kBufferSize bytes) by read. A socket whose dump did
// not end in kDumped may still hold the rest of its answer: it serves no
// other dump.
DumpOutcome dumpFamily(const DiagTransport& transport, int sock, uint8_t family,
                       const DumpAsked& asked, uint32_t sequence, void* buffer,
                       DatagramReader read, void* context, ReadFailure* failure) {
    DumpRequest message;
    const size_t length = buildRequest(family, asked, sequence, &message);
    ssize_t sent;
    do {
        sent = transport.send(sock, &message, length, transport.context);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        failWithErrno(failure, errno, "send the sock_diag request");
        return kFailed;
    }
    if (static_cast<size_t>(sent) != length) {
        failWithCode(failure, kReadFailed, "send the sock_diag request");
        return kFailed;
    }

    for (;;) {
        uint32_t sender = 0;
        ssize_t got = transport.receive(sock, buffer, kBufferSize, &sender, transport.context);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            failWithErrno(failure, errno, "read the sock_diag answer");
            return kFailed;
        }
        if (static_cast<size_t>(got) > kBufferSize) {
            failWithCode(failure, kReadFailed, "sock_diag answer cut short");
            return kFailed;
        }
        if (sender != 0) continue;  // only the kernel answers a dump
        DumpStep step = read(buffer, static_cast<size_t>(got), sequence, context, failure);
        if (step == kDumpDone) return kDumped;
        // The readers fail with an errno only for the kernel's own answer
        // (an error message, or a dump that ended failing).
        if (step == kDumpFailed) return isRefusal(failure->error) ? kRefused : kFailed;
    }
}

// Runs dump over a fresh sock_diag socket, closed after it.
template <typename Dump>
DumpOutcome withDiagSocket(ReadFailure* failure, Dump dump) {
    OwnedFd sock(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!sock.valid()) {
        failWithErrno(failure, errno, "open the sock_diag socket");
        return kFailed;
    }
    return dump(sock.get());
}

// Both families over one fresh socket, one dump after the other: a netlink
// socket runs one dump at a time. A kernel without IPv6 refuses the second
// dump, and has no IPv6 socket that could hold an IPv4 port. sequence and
// the number after it are the dumps' sequence numbers.
DumpOutcome dumpEachFamily(const DiagTransport& transport, const DumpAsked& asked,
                           uint32_t sequence, void* buffer, DatagramReader read, void* context,
                           ReadFailure* failure) {
    return withDiagSocket(failure, [&](int sock) {
        DumpOutcome ipv4 = dumpFamily(transport, sock, AF_INET, asked, sequence, buffer, read,
                                      context, failure);
        if (ipv4 != kDumped) return ipv4;
        ReadFailure ipv6Failure{0, 0, nullptr};
        DumpOutcome ipv6 = dumpFamily(transport, sock, AF_INET6, asked, sequence + 1, buffer,
                                      read, context, &ipv6Failure);
        if (ipv6 == kDumped || ipv6Failure.code == kNotSupported) return kDumped;
        *failure = ipv6Failure;
        return ipv6;
    });
}

struct SocketsWanted {
    const PortBlocks* blocks;  // kept here, or nullptr for all
    SocketList* out;
    SocketList ipv6;  // the one walk's IPv6 sockets, appended to out after it
};

DumpStep readSockets(const void* data, size_t length, uint32_t sequence, void* context,
                     ReadFailure* failure) {
    SocketsWanted* wanted = static_cast<SocketsWanted*>(context);
    return parseDiagDatagram(data, length, sequence, wanted->blocks, wanted->out, failure);
}

bool keepByFamily(const unsigned char* payload, size_t length, void* context,
                  ReadFailure* failure) {
    SocketsWanted* wanted = static_cast<SocketsWanted*>(context);
    inet_diag_msg message;
    bool ipv6 = length >= sizeof message &&
                (std::memcpy(&message, payload, sizeof message), message.idiag_family == AF_INET6);
    return keepDiagSocket(payload, length, wanted->blocks, ipv6 ? &wanted->ipv6 : wanted->out,
                          failure);
}

// The one walk's answer: the kernel gives the sockets of both families in
// the order of its hash tables, mixed; each family's keep the order a dump
// of that family alone gives.
DumpStep readSocketsByFamily(const void* data, size_t length, uint32_t sequence, void* context,
                             ReadFailure* failure) {
    return walkDiagDatagram(data, length, sequence, failure, keepByFamily, context);
}

// The sequence numbers of the requests of one dumpBlockSockets: each
// request has its own, on a socket of its own.
const uint32_t kOneWalkSequence = 1;
const uint32_t kEachFamilySequence = 2;  // and 3
const uint32_t kUnfilteredSequence = 4;  // and 5

DumpOutcome dumpInOneWalk(const DiagTransport& transport, const DumpAsked& asked, void* buffer,
                          SocketsWanted* wanted, ReadFailure* failure) {
    DumpOutcome outcome = withDiagSocket(failure, [&](int sock) {
        return dumpFamily(transport, sock, AF_UNSPEC, asked, kOneWalkSequence, buffer,
                          readSocketsByFamily, wanted, failure);
    });
    for (size_t i = 0; outcome == kDumped && i < wanted->ipv6.count; ++i) {
        if (!appendSocket(wanted->out, wanted->ipv6.records[i])) {
            failWithCode(failure, kNotEnoughMemory, "keep a socket of the dump");
            outcome = kFailed;
        }
    }
    freeSockets(&wanted->ipv6);
    return outcome;
}

ssize_t sendToKernel(int sock, const void* message, size_t length, void*) {
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    return sendto(sock, message, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
}

ssize_t receiveFromKernel(int sock, void* buffer, size_t length, uint32_t* sender, void*) {
    sockaddr_nl from;
    std::memset(&from, 0, sizeof from);
    socklen_t fromLength = sizeof from;
    ssize_t got = recvfrom(sock, buffer, length, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                           &fromLength);
    *sender = from.nl_pid;
    return got;
}

const DiagTransport kSystemTransport{sendToKernel, receiveFromKernel, nullptr};

// Runs dump with a buffer of its own.
template <typename Dump>
bool withBuffer(ReadFailure* failure, Dump dump) {
    MallocArray<unsigned char> buffer = allocateZeroed<unsigned char>(kBufferSize);
    if (buffer == nullptr) {
        failWithCode(failure, kNotEnoughMemory, "the dump's buffer");
        return false;
    }
    return dump(static_cast<void*>(buffer.get()));
}

}  // namespace

bool dumpBlockSockets(const PortBlocks& blocks, SocketList* out, ReadFailure* failure,
                      bool askSubflows) {
    return dumpBlockSocketsThrough(kSystemTransport, kAsTheAdapter, blocks, out, failure,
                                   askSubflows);
}

const DiagTransport& kernelTransport() {
    return kSystemTransport;
}

bool dumpBlockSocketsThrough(const DiagTransport& transport, DumpMode mode,
                             const PortBlocks& blocks, SocketList* out, ReadFailure* failure,
                             bool askSubflows) {
    return withBuffer(failure, [&](void* buffer) {
        const uint8_t extensions = askSubflows ? 1 << (INET_DIAG_INFO - 1) : 0;
        const size_t kept = out->count;
        SocketsWanted wanted{mode == kFilterInKernelOnly ? nullptr : &blocks, out, SocketList()};
        DumpAsked asked{IPPROTO_TCP, extensions, &blocks};
        if (mode != kFilterHere) {
            ReadFailure oneWalk{0, 0, nullptr};
            DumpOutcome outcome = dumpInOneWalk(transport, asked, buffer, &wanted, &oneWalk);
            if (outcome == kDumped) return true;
            if (outcome == kFailed || mode == kFilterInKernelOnly) {
                *failure = oneWalk;
                return false;
            }
            // Refused: what it gave before is dropped with its socket.
            out->count = kept;
            ReadFailure eachFamily{0, 0, nullptr};
            outcome = dumpEachFamily(transport, asked, kEachFamilySequence, buffer, readSockets,
                                     &wanted, &eachFamily);
            if (outcome == kDumped) return true;
            if (outcome == kFailed || eachFamily.error != EINVAL) {
                *failure = eachFamily;
                return false;
            }
            out->count = kept;
        }
        // Without the filter (the kernel would not run it): every socket
        // comes back and the parser keeps those of the blocks.
        asked.filter = nullptr;
        return dumpEachFamily(transport, asked, kUnfilteredSequence, buffer, readSockets,
                              &wanted, failure) == kDumped;
    });
}

namespace {

bool keepMptcpInode(const unsigned char* payload, size_t length, void* context,
                    ReadFailure* failure) {
    inet_diag_msg message;
    if (length < sizeof message) {
        failWithCode(failure, kReadFailed, "sock_diag answer cut short");
        return false;
    }
    std::memcpy(&message, payload, sizeof message);
    GrowableArray<uint32_t>* kept = static_cast<GrowableArray<uint32_t>*>(context);
    if (message.idiag_inode != 0 && !kept->append(message.idiag_inode, 16)) {
        failWithCode(failure, kNotEnoughMemory, "keep an MPTCP socket");
        return false;
    }
    return true;
}

DumpStep readMptcpInodes(const void* data, size_t length, uint32_t sequence, void* context,
                         ReadFailure* failure) {
    return walkDiagDatagram(data, length, sequence, failure, keepMptcpInode, context);
}

}  // namespace

bool dumpMptcpInodes(uint32_t** inodes, size_t* count, ReadFailure* failure) {
    GrowableArray<uint32_t> kept;
    bool dumped = withBuffer(failure, [&](void* buffer) {
        DumpAsked asked{IPPROTO_MPTCP, 0, nullptr};
        return dumpEachFamily(kSystemTransport, asked, 1, buffer, readMptcpInodes, &kept,
                              failure) == kDumped;
    });
    *count = dumped ? kept.count : 0;
    *inodes = dumped ? kept.release() : nullptr;
    return dumped;
}

}  // namespace linux_platform
