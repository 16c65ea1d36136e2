// The socket dump: sock_diag requests over netlink for the IPv4 and the
// IPv6 TCP sockets of the blocks.

#include "linux/socket_dump.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "linux/diag_datagram.h"
#include "linux/diag_filter.h"
#include "linux/growable_array.h"

namespace linux_platform {

namespace {

const size_t kBufferSize = 64 * 1024;

// Every state, the kernel's pseudo-state of bound-but-idle sockets
// (TCP_BOUND_INACTIVE, from Linux 6.8) included.
const uint32_t kEveryState = ~0u;

struct DumpRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
    // The port filter and the protocol, each an attribute.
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

// One dump of family's sockets over sock, whose answer is read through
// buffer (kBufferSize bytes) by read.
bool dumpFamily(int sock, uint8_t family, const DumpAsked& asked, uint32_t sequence,
                void* buffer, DatagramReader read, void* context, ReadFailure* failure) {
    DumpRequest message;
    std::memset(&message, 0, sizeof message);
    size_t length = NLMSG_HDRLEN + sizeof message.request;
    if (asked.filter != nullptr) {
        unsigned char filter[kMostFilterBytes];
        addAttribute(&message, &length, INET_DIAG_REQ_BYTECODE, filter,
                     blockFilter(*asked.filter, filter));
    }
    // A protocol past 255 (MPTCP is 262) goes in an attribute of its own
    // (Linux 5.9 and later).
    if (asked.protocol > 255) {
        addAttribute(&message, &length, INET_DIAG_REQ_PROTOCOL, &asked.protocol,
                     sizeof asked.protocol);
    }
    message.header.nlmsg_len = static_cast<uint32_t>(length);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = asked.protocol > 255 ? 0 : static_cast<uint8_t>(asked.protocol);
    message.request.idiag_ext = asked.extensions;
    message.request.idiag_states = kEveryState;

    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = sendto(sock, &message, length, 0, reinterpret_cast<sockaddr*>(&kernel),
                      sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        failWithErrno(failure, errno, "send the sock_diag request");
        return false;
    }
    if (static_cast<size_t>(sent) != length) {
        failWithCode(failure, kReadFailed, "send the sock_diag request");
        return false;
    }

    for (;;) {
        sockaddr_nl sender;
        socklen_t senderLength = sizeof sender;
        ssize_t got = recvfrom(sock, buffer, kBufferSize, MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            failWithErrno(failure, errno, "read the sock_diag answer");
            return false;
        }
        if (static_cast<size_t>(got) > kBufferSize) {
            failWithCode(failure, kReadFailed, "sock_diag answer cut short");
            return false;
        }
        if (sender.nl_pid != 0) continue;  // only the kernel answers a dump
        DumpStep step = read(buffer, static_cast<size_t>(got), sequence, context, failure);
        if (step == kDumpDone) return true;
        if (step == kDumpFailed) return false;
    }
}

struct SocketsWanted {
    const PortBlocks* blocks;  // kept here, or nullptr for all
    SocketList* out;
};

DumpStep readSockets(const void* data, size_t length, uint32_t sequence, void* context,
                     ReadFailure* failure) {
    SocketsWanted* wanted = static_cast<SocketsWanted*>(context);
    return parseDiagDatagram(data, length, sequence, wanted->blocks, wanted->out, failure);
}

// Both families over one socket, one dump after the other: a netlink socket
// runs one dump at a time. A kernel without IPv6 refuses the second dump,
// and has no IPv6 socket that could hold an IPv4 port.
bool dumpBothFamilies(int sock, const DumpAsked& asked, void* buffer, DatagramReader read,
                      void* context, ReadFailure* failure) {
    if (!dumpFamily(sock, AF_INET, asked, 1, buffer, read, context, failure)) return false;
    ReadFailure ipv6Failure{0, 0, nullptr};
    if (dumpFamily(sock, AF_INET6, asked, 2, buffer, read, context, &ipv6Failure)) return true;
    if (ipv6Failure.code == kNotSupported) return true;
    *failure = ipv6Failure;
    return false;
}

// Runs dump over a sock_diag socket and a buffer of its own.
template <typename Dump>
bool withDiagSocket(ReadFailure* failure, Dump dump) {
    int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (sock < 0) {
        failWithErrno(failure, errno, "open the sock_diag socket");
        return false;
    }
    void* buffer = std::malloc(kBufferSize);
    bool dumped = false;
    if (buffer == nullptr) {
        failWithCode(failure, kNotEnoughMemory, "the dump's buffer");
    } else {
        dumped = dump(sock, buffer);
    }
    std::free(buffer);
    close(sock);
    return dumped;
}

}  // namespace

bool dumpBlockSockets(const PortBlocks& blocks, SocketList* out, ReadFailure* failure,
                      DumpFilter filter, bool askSubflows) {
    return withDiagSocket(failure, [&](int sock, void* buffer) {
        const uint8_t extensions = askSubflows ? 1 << (INET_DIAG_INFO - 1) : 0;
        const size_t kept = out->count;
        SocketsWanted wanted{filter == kFilterInKernelOnly ? nullptr : &blocks, out};
        DumpAsked asked{IPPROTO_TCP, extensions, filter == kFilterHere ? nullptr : &blocks};
        ReadFailure first{0, 0, nullptr};
        if (dumpBothFamilies(sock, asked, buffer, readSockets, &wanted, &first)) return true;
        if (filter != kFilterInKernel || first.error != EINVAL) {
            *failure = first;
            return false;
        }
        // The kernel would not run the filter: every socket comes back and
        // the parser keeps those of the blocks.
        out->count = kept;
        asked.filter = nullptr;
        return dumpBothFamilies(sock, asked, buffer, readSockets, &wanted, failure);
    });
}

namespace {

struct MptcpInodes {
    uint32_t* inodes;
    size_t count;
    size_t capacity;
};

bool keepMptcpInode(const unsigned char* payload, size_t length, void* context,
                    ReadFailure* failure) {
    inet_diag_msg message;
    if (length < sizeof message) {
        failWithCode(failure, kReadFailed, "sock_diag answer cut short");
        return false;
    }
    std::memcpy(&message, payload, sizeof message);
    MptcpInodes* kept = static_cast<MptcpInodes*>(context);
    if (message.idiag_inode != 0 &&
        !appendGrowing(&kept->inodes, &kept->count, &kept->capacity, message.idiag_inode,
                       size_t{16})) {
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
    MptcpInodes kept{nullptr, 0, 0};
    bool dumped = withDiagSocket(failure, [&](int sock, void* buffer) {
        DumpAsked asked{IPPROTO_MPTCP, 0, nullptr};
        return dumpBothFamilies(sock, asked, buffer, readMptcpInodes, &kept, failure);
    });
    *inodes = kept.inodes;
    *count = dumped ? kept.count : 0;
    return dumped;
}

}  // namespace linux_platform
