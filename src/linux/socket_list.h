#ifndef PORTCHECK_LINUX_SOCKET_LIST_H
#define PORTCHECK_LINUX_SOCKET_LIST_H

// The sockets of a dump that hold an IPv4 port in one of the blocks, as the
// rest of the adapter reads them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "linux/owned.h"

namespace linux_platform {

// What the kernel says of an IPv6 socket's IPV6_V6ONLY, as far as the
// record needs it.
enum Ipv6Standing : uint8_t {
    kIpv4Form,        // an IPv4 socket, or an IPv6 one on an IPv4-mapped address
    kDualStack,       // V6ONLY off: it holds its port against IPv4 wildcard binds
    kV6OnlyUnknown,   // no flag sent (connections): counted, unless shown IPv6-only
    kV6OnlyListener,  // an IPv6-only listener, kept only to show that of the above
};

// One TCP socket that holds an IPv4 endpoint: an IPv4 socket, or an IPv6
// socket on an IPv4-mapped address or whose IPV6_V6ONLY is off or not known
// to be on, with its addresses in IPv4 form (network byte order; 0.0.0.0
// for an IPv6 address that is not mapped) and its ports in host order.
// inode 0 means no process holds it; uid is the user that made it.
struct SocketRecord {
    uint32_t localAddr;
    uint32_t remoteAddr;
    uint16_t localPort;
    uint16_t remotePort;
    uint8_t state;  // the kernel's TCP state: TCP_LISTEN, TCP_ESTABLISHED ...
    Ipv6Standing standing;
    bool mptcpSubflow;  // known only where the dump was asked for INET_DIAG_INFO
    uint32_t inode;
    uint32_t uid;
    uint32_t localAddr6[4];  // the IPv6 address of kV6OnlyUnknown and kV6OnlyListener
};

// The sockets of a dump, items[0..count). A reader may shorten it by
// lowering count.
using SocketList = GrowableArray<SocketRecord>;

// Appends record; false, with nothing added, when the list cannot grow.
inline bool appendSocket(SocketList* list, const SocketRecord& record) {
    return list->append(record, 64);
}
// Gives the list's memory back now and leaves it empty.
inline void freeSockets(SocketList* list) {
    list->reset();
}

}  // namespace linux_platform

#endif
