// One sock_diag dump over netlink: the request built and sent, the answer
// read datagram by datagram until the kernel ends it.

#include "linux/diag_exchange.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "linux/diag_filter.h"
#include "linux/owned.h"

namespace linux_platform {

namespace {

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
// read through buffer (kDumpBufferSize bytes) by read. A socket whose dump did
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
        ssize_t got = transport.receive(sock, buffer, kDumpBufferSize, &sender, transport.context);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            failWithErrno(failure, errno, "read the sock_diag answer");
            return kFailed;
        }
        if (static_cast<size_t>(got) > kDumpBufferSize) {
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

}  // namespace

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


DumpOutcome dumpBothFamiliesInOneWalk(const DiagTransport& transport, const DumpAsked& asked,
                                      uint32_t sequence, void* buffer, DatagramReader read,
                                      void* context, ReadFailure* failure) {
    return withDiagSocket(failure, [&](int sock) {
        return dumpFamily(transport, sock, AF_UNSPEC, asked, sequence, buffer, read, context,
                          failure);
    });
}

namespace {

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

}  // namespace

const DiagTransport& kernelTransport() {
    return kSystemTransport;
}

}  // namespace linux_platform
