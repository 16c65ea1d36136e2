#ifndef PORTCHECK_LINUX_HOLDINGS_H
#define PORTCHECK_LINUX_HOLDINGS_H

// Where every search for the holders of the block sockets puts what it
// finds: this process holds this socket. A process is named when it is
// first found; it is timed then too when its /proc/<pid> folder is open.

#include <cstddef>
#include <cstdint>

#include "linux/error_codes.h"
#include "linux/owned.h"
#include "linux/sought_sockets.h"

namespace linux_platform {

// A process found holding a block socket (nameAt: where its name starts in
// Holdings::names).
struct HoldingProcess {
    uint32_t pid;
    uint64_t startTime;  // kStartUnknown until read, or when it could not be
    bool timed;          // startTime was asked for
    size_t nameAt;
};

struct Holding {
    uint32_t socket;
    uint32_t process;  // in Holdings::processes
};

constexpr uint32_t kNotFoundYet = 0xFFFFFFFFu;

// A process whose descriptors are being read; found is its HoldingProcess
// once a socket of the blocks is found among them. Either its /proc/<pid>
// folder is open as dir (the threads' and the rings' searches, which time
// it at once), or the walk's /proc/<pid>/fd folder as fds (dir -1): it is
// named through the fd folder's parent, which stays the same process's
// even when its pid has been given to another meanwhile, and timed later
// only if a socket turns out to have several holders, whose order the start
// times give.
struct ProcessInWalk {
    int dir;
    int fds;
    uint32_t pid;
    uint32_t found;
};

// The sink of every search. A process found twice (through its own table
// and a thread's, or a ring) may have two HoldingProcess records.
struct Holdings {
    const SoughtSockets* sought = nullptr;  // what the socket numbers index
    GrowableArray<HoldingProcess> processes;
    GrowableArray<Holding> pairs;        // in the order found until sorted
    GrowableArray<char> names;           // the processes' names, each ending in NUL
    MallocArray<uint32_t> holderCounts;  // per socket
};

// Holdings of none of sought's sockets yet; false when memory ran short.
bool startHoldings(const SoughtSockets& sought, Holdings* holdings);

// Gives process the socket, naming (and timing) the process the first
// time. A failure to name it or to keep it is noted in failure.
void addHolding(Holdings* holdings, ProcessInWalk* process, uint32_t socket,
                ReadFailure* failure);

// Gives process the socket of inode, when it is one of the blocks'.
void addHoldingOfInode(Holdings* holdings, ProcessInWalk* process, uint32_t inode,
                       ReadFailure* failure);

}  // namespace linux_platform

#endif
