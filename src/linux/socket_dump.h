#ifndef PORTCHECK_LINUX_SOCKET_DUMP_H
#define PORTCHECK_LINUX_SOCKET_DUMP_H

// The netlink transport of the socket dump: one request to the kernel's
// sock_diag interface, its answer read and parsed into a SocketList.

#include <cstdint>

#include "linux/parsers.h"

namespace linux_platform {

// State masks for a dump request: every state (bound-but-idle included), or
// only listeners.
extern const uint32_t kEveryState;
extern const uint32_t kListenersOnly;

// Appends every TCP socket in one of states to out. NO_ERROR, or the
// platform error code of what failed.
ULONG dumpSockets(SocketList* out, uint32_t states);

}  // namespace linux_platform

#endif
