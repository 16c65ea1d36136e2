#ifndef PORTCHECK_LINUX_OWNER_GATHERING_H
#define PORTCHECK_LINUX_OWNER_GATHERING_H

// The owners of each row of the dump, gathered from the holdings the
// searches found.

#include <cstddef>
#include <cstdint>

#include "linux/holdings.h"
#include "linux/owned.h"
#include "linux/socket_list.h"
#include "linux/sought_sockets.h"
#include "platform.h"

namespace linux_platform {

// The holders of each row of a SocketList: ownerCount[i] owners from
// owners[firstOwner[i]], the earliest started first (the lower pid within
// one clock tick). A holder found through a thread's table or a ring is
// timed when it is found, and so is, after the searches, every holder of a
// socket that several processes hold; a holder found through its own table
// that shares no socket is not: its startTime is kStartUnknown, which with
// its pid still tells it from any other process of this run's table (a pid
// is listed once in a walk). So is the startTime of a holder that ended
// before it could be timed, which then comes last. A socket that some
// process holds but whose holder could not be found or seen has one owner
// with pid 0 and name "" (<unknown>); a row without an inode (TIME_WAIT and
// other endpoints no process holds), or whose socket was closed during the
// search, has none. Every owner's name is set ("" when the process could
// not be named).
struct SocketOwners {
    const EndpointOwner* owners = nullptr;
    const uint32_t* firstOwner = nullptr;
    const uint32_t* ownerCount = nullptr;
};

// What SocketOwners points into: the owners and their names.
struct GatheredOwners {
    MallocArray<EndpointOwner> owners;
    MallocArray<uint32_t> firstOwner;
    MallocArray<uint32_t> ownerCount;
    GrowableArray<char> names;
};

SocketOwners viewOf(const GatheredOwners& gathered);

// Where a holder may stand that no search could see.
struct OutOfSight {
    bool someTables;       // some process's descriptors could not be read, or
                           // /proc hides other users' processes
    bool otherNamespaces;  // /proc leaves out processes of other pid namespaces
};

// The owners of rows from holdings (whose pairs it sorts, and whose names
// it takes): each socket's holders once each, earliest started first, or
// the unknown holder where no holder was found and the socket is not
// released (closed since the dump). False when memory ran short.
bool gatherOwners(const SocketList& rows, const SoughtSockets& sought, Holdings* holdings,
                  const bool* released, const OutOfSight& outOfSight, GatheredOwners* out);

}  // namespace linux_platform

#endif
