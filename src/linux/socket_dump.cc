// The socket dump: sock_diag requests over netlink for the IPv4 and the
// IPv6 TCP sockets, and the reader of their answers.

#include "linux/socket_dump.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "linux/error_codes.h"
#include "linux/growable_array.h"

namespace linux_platform {

// The kernel's request sockets (a connection not yet accepted) have a state
// of their own that the exported headers do not name.
constexpr uint8_t kTcpNewSynRecv = TCP_CLOSING + 1;

const uint32_t kEveryState = ~0u;
const uint32_t kListenersOnly = 1u << TCP_LISTEN;

bool appendSocket(SocketList* list, const SocketRecord& record) {
    return appendGrowing(&list->records, &list->count, &list->capacity, record, 1024);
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

namespace {

// Which IPv6 sockets hold an IPv4 endpoint, and as which IPv4 address.

bool isUnspecified(const __be32 address[4]) {
    return (address[0] | address[1] | address[2] | address[3]) == 0;
}

// ::ffff:a.b.c.d, the form in which an IPv6 socket holds an IPv4 address.
bool mappedAddress(const __be32 address[4], DWORD* ipv4) {
    if (address[0] != 0 || address[1] != 0 || address[2] != htonl(0xFFFF)) return false;
    *ipv4 = address[3];
    return true;
}

// The INET_DIAG_SKV6ONLY attribute among the attributes after a socket
// message: on, off, missing, or the attributes cut short before it.
enum V6Only { kV6OnlyOn, kV6OnlyOff, kV6OnlyMissing, kV6OnlyCutShort };

V6Only v6OnlyOf(const unsigned char* attributes, size_t length) {
    while (length > 0) {
        nlattr attribute;
        if (length < sizeof attribute) return kV6OnlyCutShort;
        std::memcpy(&attribute, attributes, sizeof attribute);
        if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > length) return kV6OnlyCutShort;
        if ((attribute.nla_type & NLA_TYPE_MASK) == INET_DIAG_SKV6ONLY) {
            if (attribute.nla_len < NLA_HDRLEN + 1) return kV6OnlyCutShort;
            return attributes[NLA_HDRLEN] != 0 ? kV6OnlyOn : kV6OnlyOff;
        }
        size_t step = std::min<size_t>(NLA_ALIGN(attribute.nla_len), length);
        attributes += step;
        length -= step;
    }
    return kV6OnlyMissing;
}

// A kernel errno carried negative in an answer, as a table error code.
ULONG failureOfStatus(int status) {
    return status < 0 && status != INT_MIN ? tableErrorOf(-status) : ERROR_GEN_FAILURE;
}

}  // namespace

DumpStep parseDiagDatagram(const void* data, size_t length, uint32_t sequence, SocketList* out,
                           ULONG* failure) {
    const unsigned char* at = static_cast<const unsigned char*>(data);
    size_t left = length;
    *failure = ERROR_GEN_FAILURE;  // a malformed answer unless said otherwise
    while (left > 0) {
        // Bytes too few for a header are a message cut short, not padding.
        if (left < sizeof(nlmsghdr)) return kDumpFailed;
        nlmsghdr header;
        std::memcpy(&header, at, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > left) return kDumpFailed;
        const unsigned char* payload = at + NLMSG_HDRLEN;
        size_t payloadLength = header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN);

        if (header.nlmsg_seq == sequence) {
            if (header.nlmsg_type == NLMSG_DONE) {
                // A dump that failed part way ends with a negative errno here.
                int status = 0;
                if (payloadLength >= sizeof status) std::memcpy(&status, payload, sizeof status);
                if (status >= 0) return kDumpDone;
                *failure = failureOfStatus(status);
                return kDumpFailed;
            }
            if (header.nlmsg_type == NLMSG_ERROR) {
                // The request refused: ENOENT when the kernel has no sock_diag
                // for TCP (or for this family), EPERM, ENOMEM. A dump asks for
                // no acknowledgement, so an error of 0 makes no sense here.
                int error = 0;
                if (payloadLength >= sizeof error) std::memcpy(&error, payload, sizeof error);
                *failure = failureOfStatus(error);
                return kDumpFailed;
            }
            if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                if (payloadLength < sizeof(inet_diag_msg)) return kDumpFailed;
                inet_diag_msg message;
                std::memcpy(&message, payload, sizeof message);
                SocketRecord record;
                record.standing = kIpv4Form;
                bool holdsIpv4 = false;
                if (message.idiag_family == AF_INET) {
                    record.localAddr = message.id.idiag_src[0];
                    record.remoteAddr = message.id.idiag_dst[0];
                    holdsIpv4 = true;
                } else if (message.idiag_family == AF_INET6) {
                    // An IPv6 socket holds an IPv4 endpoint when it is on a
                    // mapped address, or when its V6ONLY is off: then the
                    // kernel refuses an IPv4 bind of 0.0.0.0 to its port,
                    // whatever its own address (a connection from [::1] too).
                    // Should the flag be missing, as it is for connections,
                    // the socket counts, so that a port held is never
                    // reported free.
                    if (mappedAddress(message.id.idiag_src, &record.localAddr)) {
                        holdsIpv4 = true;
                    } else {
                        const size_t skip = NLMSG_ALIGN(sizeof message);
                        V6Only v6Only = v6OnlyOf(payload + skip, payloadLength - skip);
                        if (v6Only == kV6OnlyCutShort) return kDumpFailed;
                        record.localAddr = 0;
                        std::memcpy(record.localAddr6, message.id.idiag_src,
                                    sizeof record.localAddr6);
                        if (v6Only == kV6OnlyOn) {
                            record.standing = kV6OnlyListener;
                            holdsIpv4 = message.idiag_state == TCP_LISTEN;
                        } else if (v6Only == kV6OnlyOff || isUnspecified(message.id.idiag_src)) {
                            record.standing = kDualStack;
                            holdsIpv4 = true;
                        } else {
                            record.standing = kV6OnlyUnknown;
                            holdsIpv4 = true;
                        }
                    }
                    // The row is there for its local endpoint; a remote end
                    // that is no IPv4 address shows as 0.0.0.0.
                    if (holdsIpv4 && !mappedAddress(message.id.idiag_dst, &record.remoteAddr)) {
                        record.remoteAddr = 0;
                    }
                }
                if (holdsIpv4) {
                    record.state = tableState(message.idiag_state);
                    record.localPort = message.id.idiag_sport;
                    record.remotePort = message.id.idiag_dport;
                    record.inode = message.idiag_inode;
                    if (!appendSocket(out, record)) {
                        *failure = ERROR_NOT_ENOUGH_MEMORY;
                        return kDumpFailed;
                    }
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

namespace {

// An IPv6-only listener's address and port, ordered for a binary search.
struct ListenerKey {
    uint32_t address[4];
    DWORD port;
};

bool operator<(const ListenerKey& a, const ListenerKey& b) {
    int order = std::memcmp(a.address, b.address, sizeof a.address);
    return order != 0 ? order < 0 : a.port < b.port;
}

bool settledByListener(const ListenerKey* listeners, size_t count, const SocketRecord& record) {
    ListenerKey own, wildcard;
    std::memcpy(own.address, record.localAddr6, sizeof own.address);
    std::memset(wildcard.address, 0, sizeof wildcard.address);
    own.port = wildcard.port = record.localPort;
    return std::binary_search(listeners, listeners + count, own) ||
           std::binary_search(listeners, listeners + count, wildcard);
}

}  // namespace

void settleIpv6Sockets(SocketList* list) {
    ListenerKey* listeners = nullptr;
    size_t listenerCount = 0, listenerCapacity = 0;
    bool complete = true;
    for (size_t i = 0; i < list->count; ++i) {
        const SocketRecord& r = list->records[i];
        if (r.standing != kV6OnlyListener) continue;
        ListenerKey key;
        std::memcpy(key.address, r.localAddr6, sizeof key.address);
        key.port = r.localPort;
        complete = complete &&
                   appendGrowing(&listeners, &listenerCount, &listenerCapacity, key, size_t{16});
    }
    std::sort(listeners, listeners + listenerCount);
    // Short of memory for the keys, every connection of unknown standing
    // stays: counted rather than passed over.
    size_t kept = 0;
    for (size_t i = 0; i < list->count; ++i) {
        const SocketRecord& r = list->records[i];
        if (r.standing == kV6OnlyListener) continue;
        if (r.standing == kV6OnlyUnknown && complete &&
            settledByListener(listeners, listenerCount, r)) {
            continue;
        }
        list->records[kept++] = r;
    }
    list->count = kept;
    std::free(listeners);
}

namespace {

const size_t kBufferSize = 64 * 1024;

// One dump of family's TCP sockets in one of states, over sock, whose
// answer is read through buffer (kBufferSize bytes).
ULONG dumpFamily(int sock, uint8_t family, uint32_t states, uint32_t sequence, void* buffer,
                 SocketList* out) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    std::memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = states;

    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = sendto(sock, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                      sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return tableErrorOf(errno);
    if (sent != static_cast<ssize_t>(sizeof message)) return ERROR_GEN_FAILURE;

    for (;;) {
        sockaddr_nl sender;
        socklen_t senderLength = sizeof sender;
        ssize_t got = recvfrom(sock, buffer, kBufferSize, MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return tableErrorOf(errno);
        if (static_cast<size_t>(got) > kBufferSize) return ERROR_GEN_FAILURE;  // cut short
        if (sender.nl_pid != 0) continue;  // only the kernel answers a dump
        ULONG failure;
        DumpStep step = parseDiagDatagram(buffer, static_cast<size_t>(got), sequence, out, &failure);
        if (step == kDumpDone) return NO_ERROR;
        if (step == kDumpFailed) return failure;
    }
}

}  // namespace

// Both families over one socket, one dump after the other: a netlink socket
// runs one dump at a time.
ULONG dumpSockets(SocketList* out, uint32_t states) {
    int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (sock < 0) return tableErrorOf(errno);
    void* buffer = std::malloc(kBufferSize);
    ULONG answer = ERROR_NOT_ENOUGH_MEMORY;
    if (buffer != nullptr) answer = dumpFamily(sock, AF_INET, states, 1, buffer, out);
    if (answer == NO_ERROR) {
        size_t ipv4Count = out->count;
        answer = dumpFamily(sock, AF_INET6, states, 2, buffer, out);
        // A kernel without IPv6 refuses the second dump, and has no IPv6
        // socket that could hold an IPv4 port.
        if (answer == ERROR_NOT_SUPPORTED && out->count == ipv4Count) answer = NO_ERROR;
        if (answer == NO_ERROR) settleIpv6Sockets(out);
    }
    std::free(buffer);
    close(sock);
    return answer;
}

}  // namespace linux_platform
