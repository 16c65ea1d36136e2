#ifndef PORTCHECK_LINUX_SOCKET_OWNERS_H
#define PORTCHECK_LINUX_SOCKET_OWNERS_H

// Who holds each socket of a dump: the walk of /proc/<pid>/fd, and the
// second look that settles sockets nobody was found holding.

#include "linux/parsers.h"

namespace linux_platform {

// Sets owners[i] for every socket with an inode to the lowest pid that holds
// it. Rows whose holder is not found keep kUnknownOwnerPid; rows without an
// inode keep 0. False when /proc cannot be read at all.
bool findOwners(const SocketList& sockets, DWORD* owners);

// Gives owner 0 to the sockets of unknown owner that are no longer open.
void releaseClosedSockets(const SocketList& sockets, DWORD* owners);

}  // namespace linux_platform

#endif
