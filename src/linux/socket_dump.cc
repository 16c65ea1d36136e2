// The socket dump: a sock_diag request over netlink and the reader of its
// answer.

#include "linux/socket_dump.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace linux_platform {

// The kernel's request sockets (a connection not yet accepted) have a state
// of their own that the exported headers do not name.
constexpr uint8_t kTcpNewSynRecv = TCP_CLOSING + 1;

const uint32_t kEveryState = ~0u;
const uint32_t kListenersOnly = 1u << TCP_LISTEN;

bool appendSocket(SocketList* list, const SocketRecord& record) {
    if (list->count == list->capacity) {
        size_t capacity = list->capacity ? list->capacity * 2 : 1024;
        void* grown = std::realloc(list->records, capacity * sizeof(SocketRecord));
        if (grown == nullptr) return false;
        list->records = static_cast<SocketRecord*>(grown);
        list->capacity = capacity;
    }
    list->records[list->count++] = record;
    return true;
}

void freeSockets(SocketList* list) {
    std::free(list->records);
    *list = SocketList();
}

DWORD tableState(uint8_t kernelState) {
    switch (kernelState) {
        case TCP_ESTABLISHED: return MIB_TCP_STATE_ESTAB;
        case TCP_SYN_SENT: return MIB_TCP_STATE_SYN_SENT;
        case TCP_SYN_RECV: return MIB_TCP_STATE_SYN_RCVD;
        case TCP_FIN_WAIT1: return MIB_TCP_STATE_FIN_WAIT1;
        case TCP_FIN_WAIT2: return MIB_TCP_STATE_FIN_WAIT2;
        case TCP_TIME_WAIT: return MIB_TCP_STATE_TIME_WAIT;
        case TCP_CLOSE_WAIT: return MIB_TCP_STATE_CLOSE_WAIT;
        case TCP_LAST_ACK: return MIB_TCP_STATE_LAST_ACK;
        case TCP_LISTEN: return MIB_TCP_STATE_LISTEN;
        case TCP_CLOSING: return MIB_TCP_STATE_CLOSING;
        case kTcpNewSynRecv: return MIB_TCP_STATE_SYN_RCVD;
        default: return MIB_TCP_STATE_CLOSED;  // closed, or bound and idle
    }
}

DumpStep parseDiagDatagram(const void* data, size_t length, uint32_t sequence, SocketList* out) {
    const unsigned char* at = static_cast<const unsigned char*>(data);
    size_t left = length;
    while (left > 0) {
        // Bytes too few for a header are a message cut short, not padding.
        if (left < sizeof(nlmsghdr)) return kDumpMalformed;
        nlmsghdr header;
        std::memcpy(&header, at, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > left) return kDumpMalformed;
        const unsigned char* payload = at + NLMSG_HDRLEN;
        size_t payloadLength = header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN);

        if (header.nlmsg_seq == sequence) {
            if (header.nlmsg_type == NLMSG_DONE) {
                // A dump that failed part way ends with a negative errno here.
                int status = 0;
                if (payloadLength >= sizeof status) std::memcpy(&status, payload, sizeof status);
                return status < 0 ? kDumpMalformed : kDumpDone;
            }
            if (header.nlmsg_type == NLMSG_ERROR) return kDumpMalformed;
            if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                if (payloadLength < sizeof(inet_diag_msg)) return kDumpMalformed;
                inet_diag_msg message;
                std::memcpy(&message, payload, sizeof message);
                if (message.idiag_family == AF_INET) {
                    SocketRecord record;
                    record.state = tableState(message.idiag_state);
                    record.localAddr = message.id.idiag_src[0];
                    record.localPort = message.id.idiag_sport;
                    record.remoteAddr = message.id.idiag_dst[0];
                    record.remotePort = message.id.idiag_dport;
                    record.inode = message.idiag_inode;
                    if (!appendSocket(out, record)) return kDumpNoMemory;
                }
            }
        }
        size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= left) break;
        at += step;
        left -= step;
    }
    return kDumpMore;
}

ULONG dumpSockets(SocketList* out, uint32_t states) {
    int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (sock < 0) return ERROR_NOT_SUPPORTED;

    const uint32_t sequence = 1;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    std::memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = states;

    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;

    ULONG answer = ERROR_GEN_FAILURE;
    const size_t kBufferSize = 64 * 1024;
    void* buffer = std::malloc(kBufferSize);
    if (buffer == nullptr) {
        answer = ERROR_NOT_ENOUGH_MEMORY;
    } else if (sendto(sock, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                      sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
        for (;;) {
            sockaddr_nl sender;
            socklen_t senderLength = sizeof sender;
            ssize_t got = recvfrom(sock, buffer, kBufferSize, MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (got < 0 || static_cast<size_t>(got) > kBufferSize) break;
            if (sender.nl_pid != 0) continue;  // only the kernel answers a dump
            DumpStep step = parseDiagDatagram(buffer, static_cast<size_t>(got), sequence, out);
            if (step == kDumpMore) continue;
            if (step == kDumpDone) answer = NO_ERROR;
            if (step == kDumpNoMemory) answer = ERROR_NOT_ENOUGH_MEMORY;
            break;
        }
    }
    std::free(buffer);
    close(sock);
    return answer;
}

}  // namespace linux_platform
