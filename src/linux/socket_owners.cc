// Socket inode to owning pid: an index over the dump's inodes, one walk of
// every /proc/<pid>/fd, then, for sockets still without an owner, the
// threads' own tables (socket_threads.cc) and a second dump.

#include "linux/socket_owners.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "linux/error_codes.h"
#include "linux/growable_array.h"
#include "linux/owner_search.h"
#include "linux/procfs.h"
#include "linux/socket_dump.h"

namespace linux_platform {

namespace {

size_t slotOf(uint32_t inode, size_t mask) {
    return (inode * 2654435761u) & mask;
}

bool buildIndex(const SocketList& sockets, InodeIndex* index) {
    size_t slots = 16;
    while (slots < sockets.count * 2) slots *= 2;
    index->inodes = static_cast<uint32_t*>(std::calloc(slots, sizeof(uint32_t)));
    index->rows = static_cast<uint32_t*>(std::malloc(slots * sizeof(uint32_t)));
    index->nextSameInode =
        static_cast<uint32_t*>(std::malloc((sockets.count + 1) * sizeof(uint32_t)));
    index->mask = slots - 1;
    if (index->inodes == nullptr || index->rows == nullptr || index->nextSameInode == nullptr) {
        return false;
    }
    // Rows of one inode are chained from the last one listed back to the first.
    for (size_t i = 0; i < sockets.count; ++i) {
        uint32_t inode = sockets.records[i].inode;
        index->nextSameInode[i] = kNoRow;
        if (inode == 0) continue;
        size_t slot = slotOf(inode, index->mask);
        while (index->inodes[slot] != 0 && index->inodes[slot] != inode) slot = (slot + 1) & index->mask;
        if (index->inodes[slot] == inode) index->nextSameInode[i] = index->rows[slot];
        index->inodes[slot] = inode;
        index->rows[slot] = static_cast<uint32_t>(i);
    }
    return true;
}

void freeIndex(InodeIndex* index) {
    std::free(index->inodes);
    std::free(index->rows);
    std::free(index->nextSameInode);
}

}  // namespace

bool findRow(const InodeIndex& index, uint32_t inode, uint32_t* row) {
    size_t slot = slotOf(inode, index.mask);
    while (index.inodes[slot] != 0) {
        if (index.inodes[slot] == inode) {
            *row = index.rows[slot];
            return true;
        }
        slot = (slot + 1) & index.mask;
    }
    return false;
}

namespace {

// How many sockets of unknown owner a dump of states does not show with
// their inode now; with release, each of them gets owner 0. -1 when the
// dump fails.
long missingNow(const SocketList& sockets, DWORD* owners, uint32_t states, bool release) {
    SocketList current;
    uint32_t* openInodes = nullptr;
    if (dumpSockets(&current, states) == NO_ERROR) {
        openInodes = static_cast<uint32_t*>(std::malloc((current.count + 1) * sizeof(uint32_t)));
    }
    long missing = -1;
    if (openInodes != nullptr) {
        size_t openCount = 0;
        for (size_t i = 0; i < current.count; ++i) {
            if (current.records[i].inode != 0) openInodes[openCount++] = current.records[i].inode;
        }
        std::sort(openInodes, openInodes + openCount);
        missing = 0;
        for (size_t i = 0; i < sockets.count; ++i) {
            if (owners[i] == kUnknownOwnerPid &&
                !std::binary_search(openInodes, openInodes + openCount, sockets.records[i].inode)) {
                ++missing;
                if (release) owners[i] = 0;
            }
        }
    }
    std::free(openInodes);
    freeSockets(&current);
    return missing;
}

}  // namespace

namespace {

bool rememberWalked(OwnerSearch* search, uint32_t pid, bool tableHidden) {
    return appendGrowing(&search->walked, &search->walkedCount, &search->walkedCapacity,
                         WalkedProcess{pid, tableHidden}, 512);
}

}  // namespace

ULONG openUnder(int at, const char* path, int* directory) {
    *directory = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*directory >= 0 || processHasEnded(errno) || processIsHidden(errno)) return NO_ERROR;
    return tableErrorOf(errno);
}

namespace {

uint64_t startOf(ProcessStart* start) {
    if (!start->read) {
        start->read = true;
        if (!readStartTime(start->dir, start->path, &start->value)) start->value = kStartUnknown;
    }
    return start->value;
}

}  // namespace

bool claimSockets(int fds, uint32_t pid, ProcessStart* start, bool onlyUnowned, char* buffer,
                  size_t bufferSize, OwnerSearch* search) {
    bool hidden = false;
    int failed = forEachEntry(fds, buffer, bufferSize, [&](const char* fdName) {
        if (fdName[0] == '.' || hidden || search->failure != NO_ERROR) return;
        char link[32];
        ssize_t length = readlinkat(fds, fdName, link, sizeof link);
        if (length < 0) {
            // The directory of a process that we may not trace opens, and
            // then every link in it is refused alike. A descriptor closed
            // meanwhile, or a path too long to show, is no socket; the
            // kernel's own want of memory is a failure.
            hidden = processIsHidden(errno);
            if (errno == ENOMEM) search->failure = tableErrorOf(errno);
            return;
        }
        uint32_t inode, row;
        if (!parseSocketLink(link, static_cast<size_t>(length), &inode)) {
            static const char kRing[] = "anon_inode:[io_uring]";
            uint32_t fd;
            if (static_cast<size_t>(length) == sizeof kRing - 1 &&
                std::memcmp(link, kRing, sizeof kRing - 1) == 0 && parsePid(fdName, &fd) &&
                !appendGrowing(&search->rings, &search->ringCount, &search->ringCapacity,
                               Ring{pid, fd}, size_t{16})) {
                search->failure = ERROR_NOT_ENOUGH_MEMORY;
            }
            return;
        }
        if (!findRow(search->index, inode, &row)) return;
        for (; row != kNoRow; row = search->index.nextSameInode[row]) {
            DWORD& owner = search->owners[row];
            uint64_t& ownerStart = search->starts[row];
            if (owner == kUnknownOwnerPid) {
                owner = pid;
                ownerStart = startOf(start);
                --search->unresolved;
            } else if (!onlyUnowned && owner != pid) {
                uint64_t started = startOf(start);
                if (started > ownerStart || (started == ownerStart && pid > owner)) continue;
                owner = pid;
                ownerStart = started;
            } else {
                continue;
            }
            if (ownerStart != kStartUnknown && ownerStart > search->latestStart) {
                search->latestStart = ownerStart;
            }
        }
    });
    if (failed != 0 && search->failure == NO_ERROR) search->failure = tableErrorOf(failed);
    return !hidden;
}

bool statUnder(int proc, const char* path, struct stat* status, OwnerSearch* search) {
    if (fstatat(proc, path, status, 0) == 0) return true;
    if (!processHasEnded(errno) && !processIsHidden(errno)) search->failure = tableErrorOf(errno);
    return false;
}

ULONG findOwners(const SocketList& sockets, DWORD* owners, uint64_t* starts) {
    OwnerSearch search{InodeIndex(), owners, starts, 0, 0, NO_ERROR, -1, nullptr, 0, 0,
                       nullptr, 0, 0};
    for (size_t i = 0; i < sockets.count; ++i) {
        starts[i] = kStartUnknown;
        owners[i] = sockets.records[i].inode ? kUnknownOwnerPid : 0;
        if (sockets.records[i].inode) ++search.unresolved;
    }
    if (search.unresolved == 0) return NO_ERROR;

    if (!buildIndex(sockets, &search.index)) {
        freeIndex(&search.index);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    int proc = openProc();
    if (proc < 0) {
        // Without /proc there is no owner to find; only a shortage of
        // descriptors or memory says more than that.
        int error = errno;
        freeIndex(&search.index);
        return error == EMFILE || error == ENFILE || error == ENOMEM ? tableErrorOf(error)
                                                                     : ERROR_GEN_FAILURE;
    }
    char procEntries[32 * 1024];
    char fdEntries[32 * 1024];
    uint32_t previousPid = 0;
    bool ascending = true;
    int failed = forEachEntry(proc, procEntries, sizeof procEntries, [&](const char* name) {
        uint32_t pid;
        if (search.failure != NO_ERROR || !parsePid(name, &pid)) return;
        if (pid < previousPid) ascending = false;
        previousPid = pid;

        // The process's folder, opened first, stays that process's: its fd
        // table and its start time are read through it, never another's
        // that took the pid meanwhile.
        int dir;
        ULONG failure = openUnder(proc, name, &dir);
        if (failure != NO_ERROR) search.failure = failure;
        if (dir < 0) return;
        ProcessStart start{dir, "stat", false, 0};
        // /proc lists pids in rising order, which is the order they started
        // in until pids wrap around. Once every socket has an owner, a
        // process that started after all of them cannot have run longer
        // than the one holding a socket it shares: its table is not read.
        if (search.unresolved == 0 &&
            (startOf(&start) > search.latestStart ||
             (startOf(&start) == search.latestStart && ascending))) {
            close(dir);
            return;
        }
        int fds;
        failure = openUnder(dir, "fd", &fds);
        if (failure != NO_ERROR) search.failure = failure;
        bool hidden = true;
        bool gone = false;
        if (fds >= 0) {
            hidden = !claimSockets(fds, pid, &start, false, fdEntries, sizeof fdEntries, &search);
            close(fds);
        } else {
            gone = !processIsHidden(errno);  // it has ended, or the walk has failed
        }
        close(dir);
        if (!gone && !rememberWalked(&search, pid, hidden)) {
            search.failure = ERROR_NOT_ENOUGH_MEMORY;
        }
    });
    if (failed != 0 && search.failure == NO_ERROR) search.failure = tableErrorOf(failed);
    if (search.failure == NO_ERROR && search.unresolved != 0) {
        findOwnersThroughThreads(proc, fdEntries, sizeof fdEntries, &search);
    }
    if (search.failure == NO_ERROR && search.unresolved != 0) findOwnersThroughRings(proc, &search);
    std::free(search.rings);
    close(proc);
    std::free(search.walked);
    freeIndex(&search.index);
    return search.failure;
}

// A socket that was open at the dump but that no process held during the
// walk has most often just been closed: a busy server accepts and closes
// connections on its own port all the time. A second dump tells: a socket
// that no longer shows with its inode (gone, or orphaned into FIN_WAIT or
// TIME_WAIT, which have none) is held by nobody now and gets owner 0, as if
// the table had been read a moment later. One still open keeps the unknown
// owner, and so does every one when the second dump fails.
//
// The usual unknown owner is a listener whose process cannot be seen
// (another user's, or one outside this pid namespace), and listeners are a
// short list the kernel keeps apart: when every unknown one is a listener
// still listening, a dump of listeners alone settles it at next to no cost,
// where a dump of every socket costs as much as the first one.
void releaseClosedSockets(const SocketList& sockets, DWORD* owners) {
    size_t unknown = 0, unknownListeners = 0;
    for (size_t i = 0; i < sockets.count; ++i) {
        if (owners[i] != kUnknownOwnerPid) continue;
        ++unknown;
        if (sockets.records[i].state == MIB_TCP_STATE_LISTEN) ++unknownListeners;
    }
    if (unknown == 0) return;
    // A listener missing from the listeners may only have stopped listening:
    // then every socket is looked at.
    if (unknownListeners == unknown && missingNow(sockets, owners, kListenersOnly, false) == 0) return;
    missingNow(sockets, owners, kEveryState, true);
}

}  // namespace linux_platform
