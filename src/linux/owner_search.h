#ifndef PORTCHECK_LINUX_OWNER_SEARCH_H
#define PORTCHECK_LINUX_OWNER_SEARCH_H

// What the walk of /proc (socket_owners.cc) and the look through the
// threads' own descriptor tables (socket_threads.cc) share while they search
// for each socket's owner.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "linux/parsers.h"

namespace linux_platform {

constexpr uint32_t kNoRow = 0xFFFFFFFFu;

// Open addressing over the rows' inodes; inode 0 marks a free slot and is
// never looked up, since such a socket has no owner. Several rows may share
// an inode (the subflows of one MPTCP connection are all its socket's): a
// slot leads to one of them and nextSameInode from each to the next.
struct InodeIndex {
    uint32_t* inodes = nullptr;
    uint32_t* rows = nullptr;
    uint32_t* nextSameInode = nullptr;  // per row; kNoRow ends a chain
    size_t mask = 0;
};

// A row of the socket with inode, the first of its chain; false when the
// dump has none.
bool findRow(const InodeIndex& index, uint32_t inode, uint32_t* row);

struct WalkedProcess {
    uint32_t pid;
    bool tableHidden;  // its /proc/<pid>/fd could not be read
};

// A process's start time, read from its stat file (path under dir) the
// first time a socket of its is found.
struct ProcessStart {
    int dir;
    const char* path;
    bool read;
    uint64_t value;  // kStartUnknown when it could not be read
};

// An io_uring descriptor of a process: its registered files may hold
// sockets that no descriptor table shows.
struct Ring {
    uint32_t pid;
    uint32_t fd;
};

// What a walk of /proc has found so far.
struct OwnerSearch {
    InodeIndex index;
    DWORD* owners;
    uint64_t* starts;     // per row: its owner's start time
    uint64_t latestStart;  // the latest start time of any owner given so far
    size_t unresolved;  // rows with an inode and no owner yet
    ULONG failure;      // NO_ERROR until a read of /proc fails
    int kcmpWorks;      // -1 until first needed, then 0 or 1
    // The io_uring descriptors seen, each as its process and descriptor.
    Ring* rings;
    size_t ringCount;
    size_t ringCapacity;
    // The processes walked that had not ended, in the order walked.
    WalkedProcess* walked;
    size_t walkedCount;
    size_t walkedCapacity;
};

// Opens a directory under /proc. NO_ERROR with *directory -1 when its process
// has ended or is not ours to look into; the table error when the open
// failed for any other reason, most often a shortage of descriptors or memory
// (EMFILE, ENFILE, ENOMEM), which would otherwise pass for an unknown owner.
ULONG openUnder(int at, const char* path, int* directory);

// Reads an open descriptor directory, a process's or one of its threads',
// and gives pid every socket in it that the dump holds: as its owner when it
// has none yet, and with onlyUnowned false also when pid has run longer than
// the owner found so far (started earlier; the lower pid when both started
// in the same tick). False when the table is not ours to read.
bool claimSockets(int fds, uint32_t pid, ProcessStart* start, bool onlyUnowned, char* buffer,
                  size_t bufferSize, OwnerSearch* search);

// fstatat under /proc; false when the process has ended or hides it, or
// when it failed, and then the search fails too.
bool statUnder(int proc, const char* path, struct stat* status, OwnerSearch* search);

// Looks through the registered files of the io_uring descriptors seen for
// the sockets still without an owner (socket_rings.cc).
void findOwnersThroughRings(int proc, OwnerSearch* search);

// Looks through the threads' own tables of the processes walked for the
// sockets still without an owner (socket_threads.cc).
void findOwnersThroughThreads(int proc, char* fdEntries, size_t fdSize, OwnerSearch* search);

}  // namespace linux_platform

#endif
