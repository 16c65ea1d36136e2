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

namespace linux_platform {

namespace {

const size_t kBufferSize = 64 * 1024;

// Every state, the kernel's pseudo-state of bound-but-idle sockets
// (TCP_BOUND_INACTIVE, from Linux 6.8) included.
const uint32_t kEveryState = ~0u;

struct DumpRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
    nlattr filterHeader;
    unsigned char filter[kMostFilterBytes];
};

// One dump of family's TCP sockets over sock, whose answer is read through
// buffer (kBufferSize bytes).
bool dumpFamily(int sock, uint8_t family, const PortBlocks& blocks, DumpFilter filter,
                uint32_t sequence, void* buffer, SocketList* out, ReadFailure* failure) {
    DumpRequest message;
    std::memset(&message, 0, sizeof message);
    size_t length = NLMSG_HDRLEN + sizeof message.request;
    if (filter != kFilterHere) {
        size_t filterLength = blockFilter(blocks, message.filter);
        message.filterHeader.nla_type = INET_DIAG_REQ_BYTECODE;
        message.filterHeader.nla_len = static_cast<uint16_t>(NLA_HDRLEN + filterLength);
        length += NLA_ALIGN(NLA_HDRLEN + filterLength);
    }
    message.header.nlmsg_len = static_cast<uint32_t>(length);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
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
        DumpStep step = parseDiagDatagram(buffer, static_cast<size_t>(got), sequence,
                                          filter == kFilterInKernelOnly ? nullptr : &blocks, out,
                                          failure);
        if (step == kDumpDone) return true;
        if (step == kDumpFailed) return false;
    }
}

// Both families over one socket, one dump after the other: a netlink socket
// runs one dump at a time.
bool dumpBothFamilies(int sock, const PortBlocks& blocks, DumpFilter filter, void* buffer,
                      SocketList* out, ReadFailure* failure) {
    if (!dumpFamily(sock, AF_INET, blocks, filter, 1, buffer, out, failure)) return false;
    size_t ipv4Count = out->count;
    ReadFailure ipv6Failure{0, 0, nullptr};
    if (dumpFamily(sock, AF_INET6, blocks, filter, 2, buffer, out, &ipv6Failure)) return true;
    // A kernel without IPv6 refuses the second dump, and has no IPv6 socket
    // that could hold an IPv4 port.
    if (ipv6Failure.code == kNotSupported && out->count == ipv4Count) return true;
    *failure = ipv6Failure;
    return false;
}

}  // namespace

bool dumpBlockSockets(const PortBlocks& blocks, SocketList* out, ReadFailure* failure,
                      DumpFilter filter) {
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
        const size_t kept = out->count;
        ReadFailure first{0, 0, nullptr};
        dumped = dumpBothFamilies(sock, blocks, filter, buffer, out, &first);
        if (!dumped && filter == kFilterInKernel && first.error == EINVAL) {
            // The kernel would not run the filter: every socket comes back
            // and the parser keeps those of the blocks.
            out->count = kept;
            dumped = dumpBothFamilies(sock, blocks, kFilterHere, buffer, out, failure);
        } else if (!dumped) {
            *failure = first;
        }
    }
    std::free(buffer);
    close(sock);
    return dumped;
}

}  // namespace linux_platform
