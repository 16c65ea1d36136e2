#ifndef PORTCHECK_LINUX_SOCKET_OWNERS_H
#define PORTCHECK_LINUX_SOCKET_OWNERS_H

// Who holds each socket of a dump: the walk of /proc/<pid>/fd and of the
// threads' own descriptor tables, and the second dump that settles sockets
// nobody was found holding.

#include "linux/parsers.h"

namespace linux_platform {

// Sets owners[i] for every socket with an inode to the process that holds
// it in the descriptor table /proc/<pid>/fd shows, and starts[i] to that
// process's start time; of several, the one that has run longest (the
// earliest start time, as the socket's creator would be; the lower pid
// within one clock tick). A socket held by none goes to the first process
// one of whose threads holds it. Rows whose holder is not found keep
// kUnknownOwnerPid; rows without an inode keep 0. NO_ERROR, or the table
// error code when /proc could not be read: ERROR_GEN_FAILURE when it is not
// there at all, ERROR_TOO_MANY_OPEN_FILES or ERROR_NOT_ENOUGH_MEMORY when
// descriptors or memory ran short (not being able to look is no proof that
// no process holds a socket).
ULONG findOwners(const SocketList& sockets, DWORD* owners, uint64_t* starts);

// Gives owner 0 to the sockets of unknown owner that are no longer open.
void releaseClosedSockets(const SocketList& sockets, DWORD* owners);

}  // namespace linux_platform

#endif
