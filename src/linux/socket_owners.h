#ifndef PORTCHECK_LINUX_SOCKET_OWNERS_H
#define PORTCHECK_LINUX_SOCKET_OWNERS_H

// Who holds each socket of the blocks: one walk of every /proc/<pid>/fd,
// each holder timed and named as it is found; for a socket that no table
// showed, the threads' own tables, io_uring registered files, and a second
// dump that tells a socket closed meanwhile from one whose holder is hidden.

#include <cstddef>
#include <cstdint>

#include "linux/error_codes.h"
#include "linux/socket_list.h"
#include "platform.h"

namespace linux_platform {

// The holders of each row of a SocketList: ownerCount[i] owners from
// owners[firstOwner[i]], the earliest started first (the lower pid within
// one clock tick). A holder's startTime is read only where it orders the
// holders of a shared socket; a socket's only holder has kStartUnknown,
// which with its pid still tells it from any other process of this run's
// table (a pid is listed once in a walk). A socket that some process holds but whose holder could
// not be found or seen has one owner with pid 0 and name "" (<unknown>); a
// row without an inode (TIME_WAIT and other endpoints no process holds),
// or whose socket was closed during the search, has none. Every owner's
// name is set ("" when the process could not be named) and points into
// names.
struct SocketOwners {
    EndpointOwner* owners = nullptr;
    uint32_t* firstOwner = nullptr;
    uint32_t* ownerCount = nullptr;
    char* names = nullptr;
};

// Finds the holders of rows, whose sockets the dump of blocks gave. /proc
// is not opened when no row has an inode. False, with failure filled in,
// when /proc could not be read (not being able to look is no proof that no
// process holds a socket) or memory ran short.
bool findSocketOwners(const SocketList& rows, const PortBlocks& blocks, SocketOwners* out,
                      ReadFailure* failure);
void freeSocketOwners(SocketOwners* owners);

}  // namespace linux_platform

#endif
