#ifndef PORTCHECK_LINUX_SOCKET_DUMP_H
#define PORTCHECK_LINUX_SOCKET_DUMP_H

// The netlink transport of the socket dump: a request to the kernel's
// sock_diag interface for each of AF_INET and AF_INET6, the answers read and
// parsed into one SocketList.

#include <cstdint>

#include "linux/parsers.h"

namespace linux_platform {

// State masks for a dump request: every state (bound-but-idle included), or
// only listeners.
extern const uint32_t kEveryState;
extern const uint32_t kListenersOnly;

// Appends every TCP socket in one of states that holds an IPv4 endpoint
// (see parseDiagDatagram) to out. NO_ERROR, or the table error code of what
// failed. A kernel that refuses the AF_INET6 dump as not supported has no
// IPv6 sockets, and the IPv4 ones answer alone.
ULONG dumpSockets(SocketList* out, uint32_t states);

}  // namespace linux_platform

#endif
