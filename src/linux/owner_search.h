#ifndef PORTCHECK_LINUX_OWNER_SEARCH_H
#define PORTCHECK_LINUX_OWNER_SEARCH_H

// What the walk of /proc (socket_owners.cc), the look through the threads'
// own descriptor tables (socket_threads.cc) and through io_uring registered
// files (socket_rings.cc) share while they search for the holders of the
// block sockets.

#include <cstddef>
#include <cstdint>

#include "linux/error_codes.h"

namespace linux_platform {

// Open addressing over the block sockets' distinct inodes, each leading to
// its socket number; inode 0 marks a free slot and is never looked up,
// since such a socket has no holder. Several rows of the dump may share one
// socket (the subflows of an MPTCP connection are all its socket's).
struct InodeIndex {
    uint32_t* inodes;
    uint32_t* sockets;
    size_t mask;
};

// The socket number of inode; false when the blocks have no such socket.
bool findSocket(const InodeIndex& index, uint32_t inode, uint32_t* socket);

// A process found holding a block socket, timed and named when it was found
// (nameAt: where its name starts in OwnerSearch::names).
struct HoldingProcess {
    uint32_t pid;
    uint64_t startTime;  // kStartUnknown until read, or when it could not be
    bool timed;          // startTime was asked for
    size_t nameAt;
};

struct Holding {
    uint32_t socket;
    uint32_t process;  // in OwnerSearch::processes
};

constexpr uint32_t kNotFoundYet = 0xFFFFFFFFu;

// A process whose descriptors are being read, and through which it is named
// once a socket of the blocks is found among them; found is its
// HoldingProcess from then on. Either its /proc/<pid> directory is open as
// dir (the threads' and the rings' searches, which time it at once), or
// the walk's /proc/<pid>/fd folder as fds (dir -1): it is named through the
// fd folder's parent, which stays the same process's even when its pid has
// been given to another meanwhile, and timed only if a socket turns out to
// have several holders, whose order the start times give.
struct ProcessInWalk {
    int dir;
    int fds;
    uint32_t pid;
    uint32_t found;
};

struct WalkedProcess {
    uint32_t pid;
    bool tableHidden;  // its /proc/<pid>/fd could not be read
};

// An io_uring descriptor of a process: its registered files may hold
// sockets that no descriptor table shows.
struct Ring {
    uint32_t pid;
    uint32_t fd;
};

struct OwnerSearch {
    InodeIndex index;
    size_t socketCount;
    uint32_t* holderCounts;  // per socket
    bool* sought;            // per socket: claims of it are taken
    bool* v6OnlyListener;    // per socket: only an IPv6-only listener's rows
    size_t unheld;           // sockets with no holder yet
    size_t entriesRead;      // descriptors the walk of /proc looked at
    HoldingProcess* processes;
    size_t processCount;
    size_t processCapacity;
    Holding* holdings;
    size_t holdingCount;
    size_t holdingCapacity;
    char* names;
    size_t namesUsed;
    size_t namesCapacity;
    Ring* rings;
    size_t ringCount;
    size_t ringCapacity;
    WalkedProcess* walked;  // the processes walked that had not ended, in order
    size_t walkedCount;
    size_t walkedCapacity;
    bool sawHiddenTable;  // a process's descriptors could not be read
    bool missesProcesses;  // /proc leaves out processes of other pid namespaces
    int kcmpWorks;        // -1 until first needed, then 0 or 1
    ReadFailure failure;
};

// Reads an open descriptor directory, a process's or one of its threads',
// and gives process every sought socket in it; with collectRings, notes its
// io_uring descriptors too. False when the table is not ours to read.
bool claimSockets(int fds, ProcessInWalk* process, bool collectRings, char* buffer,
                  size_t bufferSize, OwnerSearch* search);

// What one descriptor (fdName, in the open directory fds) was found to be.
enum DescriptorSeen { kNoDescriptor, kDescriptorRead, kDescriptorHidden };

// Reads the link of one descriptor and gives process the sought socket it
// is, or notes the io_uring it is when collectRings.
DescriptorSeen claimDescriptor(int fds, const char* fdName, ProcessInWalk* process,
                               bool collectRings, OwnerSearch* search);

// Makes process a holder of every socket of the blocks but the IPv6-only
// listeners (whose holders decide which connections they accepted, so that
// a holder only supposed must never be one of them): for a process whose
// descriptors may hold any of them where they could not be read.
void claimEverySocket(OwnerSearch* search, ProcessInWalk* process);

// Gives process the socket (timing and naming the process the first time).
void addHolding(OwnerSearch* search, ProcessInWalk* process, uint32_t socket);

// Looks through the threads' own tables of the processes walked for the
// sought sockets (socket_threads.cc).
void findHoldersThroughThreads(int proc, char* fdEntries, size_t fdSize, OwnerSearch* search);

// Looks through the registered files of the io_uring descriptors seen for
// the sought sockets (socket_rings.cc).
void findHoldersThroughRings(int proc, OwnerSearch* search);

}  // namespace linux_platform

#endif
