// Socket inode to owning pid: an index over the dump's inodes, one walk of
// every /proc/<pid>/fd, then, for sockets still without an owner, the
// threads' own tables and a second dump.

#include "linux/socket_owners.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "linux/error_codes.h"
#include "linux/procfs.h"
#include "linux/socket_dump.h"

namespace linux_platform {

namespace {

// Open addressing over the rows' inodes; inode 0 marks a free slot and is
// never looked up, since such a socket has no owner.
struct InodeIndex {
    uint32_t* inodes = nullptr;
    uint32_t* rows = nullptr;
    size_t mask = 0;
};

size_t slotOf(uint32_t inode, size_t mask) {
    return (inode * 2654435761u) & mask;
}

bool buildIndex(const SocketList& sockets, InodeIndex* index) {
    size_t slots = 16;
    while (slots < sockets.count * 2) slots *= 2;
    index->inodes = static_cast<uint32_t*>(std::calloc(slots, sizeof(uint32_t)));
    index->rows = static_cast<uint32_t*>(std::malloc(slots * sizeof(uint32_t)));
    index->mask = slots - 1;
    if (index->inodes == nullptr || index->rows == nullptr) return false;
    for (size_t i = 0; i < sockets.count; ++i) {
        uint32_t inode = sockets.records[i].inode;
        if (inode == 0) continue;
        size_t slot = slotOf(inode, index->mask);
        while (index->inodes[slot] != 0 && index->inodes[slot] != inode) slot = (slot + 1) & index->mask;
        index->inodes[slot] = inode;
        index->rows[slot] = static_cast<uint32_t>(i);
    }
    return true;
}

void freeIndex(InodeIndex* index) {
    std::free(index->inodes);
    std::free(index->rows);
}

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

struct WalkedProcess {
    uint32_t pid;
    bool tableHidden;  // its /proc/<pid>/fd could not be read
};

// What a walk of /proc has found so far.
struct OwnerSearch {
    InodeIndex index;
    DWORD* owners;
    size_t unresolved;  // rows with an inode and no owner yet
    ULONG failure;      // NO_ERROR until a read of /proc fails
    int kcmpWorks;      // -1 until first needed, then 0 or 1
    // The processes walked that had not ended, in the order walked.
    WalkedProcess* walked;
    size_t walkedCount;
    size_t walkedCapacity;
};

bool rememberWalked(OwnerSearch* search, uint32_t pid, bool tableHidden) {
    if (search->walkedCount == search->walkedCapacity) {
        size_t capacity = search->walkedCapacity ? search->walkedCapacity * 2 : 512;
        void* grown = std::realloc(search->walked, capacity * sizeof(WalkedProcess));
        if (grown == nullptr) return false;
        search->walked = static_cast<WalkedProcess*>(grown);
        search->walkedCapacity = capacity;
    }
    search->walked[search->walkedCount++] = WalkedProcess{pid, tableHidden};
    return true;
}

// Opens a directory under /proc. NO_ERROR with *directory -1 when its process
// has ended or is not ours to look into; the table error when the open
// failed for any other reason, most often a shortage of descriptors or memory
// (EMFILE, ENFILE, ENOMEM), which would otherwise pass for an unknown owner.
ULONG openUnder(int at, const char* path, int* directory) {
    *directory = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*directory >= 0 || processHasEnded(errno) || processIsHidden(errno)) return NO_ERROR;
    return tableErrorOf(errno);
}

// Reads an open descriptor directory, a process's or one of its threads',
// and gives pid every socket in it that the dump holds: as its owner when it
// has none yet, and with onlyUnowned false also when pid is lower than the
// owner found so far. False when the table is not ours to read.
bool claimSockets(int fds, uint32_t pid, bool onlyUnowned, char* buffer, size_t bufferSize,
                  OwnerSearch* search) {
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
        if (!parseSocketLink(link, static_cast<size_t>(length), &inode)) return;
        if (!findRow(search->index, inode, &row)) return;
        DWORD& owner = search->owners[row];
        if (owner == kUnknownOwnerPid) {
            owner = pid;
            --search->unresolved;
        } else if (!onlyUnowned && pid < owner) {
            owner = pid;
        }
    });
    if (failed != 0 && search->failure == NO_ERROR) search->failure = tableErrorOf(failed);
    return !hidden;
}

// fstatat under /proc; false when the process has ended or hides it, or
// when it failed, and then the search fails too.
bool statUnder(int proc, const char* path, struct stat* status, OwnerSearch* search) {
    if (fstatat(proc, path, status, 0) == 0) return true;
    if (!processHasEnded(errno) && !processIsHidden(errno)) search->failure = tableErrorOf(errno);
    return false;
}

enum TableKinship { kSameTable, kOtherTable, kThreadEnded, kNotOurs, kCannotTell };

// Whether two threads share one descriptor table, as kcmp tells. It asks
// for the right to trace both, as reading their descriptors does.
TableKinship compareTables(uint32_t one, uint32_t other) {
    long order = syscall(SYS_kcmp, static_cast<pid_t>(one), static_cast<pid_t>(other), KCMP_FILES,
                         0, 0);
    if (order == 0) return kSameTable;
    if (order > 0) return kOtherTable;
    if (errno == ESRCH) return kThreadEnded;
    return processIsHidden(errno) ? kNotOurs : kCannotTell;
}

// kcmp may be missing from the kernel or refused to everyone by a seccomp
// filter (as container runtimes do by default): then every thread's table
// is read, a refusal says nothing about the thread, and none is skipped.
bool kcmpUsable(OwnerSearch* search) {
    if (search->kcmpWorks < 0) {
        uint32_t self = static_cast<uint32_t>(getpid());
        search->kcmpWorks = compareTables(self, self) == kSameTable;
    }
    return search->kcmpWorks == 1;
}

// Reads the descriptor tables of the threads of process pid that are not its
// leader's, each table once.
void claimThroughThreads(int proc, uint32_t pid, char* taskEntries, size_t taskSize,
                         char* fdEntries, size_t fdSize, OwnerSearch* search) {
    char path[32];
    size_t n = formatPid(pid, path);
    std::memcpy(path + n, "/task", 6);
    int tasks;
    ULONG failure = openUnder(proc, path, &tasks);
    if (failure != NO_ERROR) search->failure = failure;
    if (tasks < 0) return;

    // A thread of each table read; past four tables, one may be read twice.
    uint32_t tablesRead[4];
    size_t tablesReadCount = 0;
    bool hidden = false;  // threads share their credentials: one hidden, all hidden
    int failed = forEachEntry(tasks, taskEntries, taskSize, [&](const char* name) {
        uint32_t tid;
        if (hidden || search->failure != NO_ERROR || search->unresolved == 0) return;
        // The leader's table was read as /proc/<pid>/fd, and a leader that
        // has ended has none.
        if (!parsePid(name, &tid) || tid == pid) return;
        if (kcmpUsable(search)) {
            TableKinship kinship = compareTables(pid, tid);
            for (size_t i = 0; kinship == kOtherTable && i < tablesReadCount; ++i) {
                kinship = compareTables(tablesRead[i], tid);
            }
            hidden = kinship == kNotOurs;
            if (kinship != kOtherTable && kinship != kCannotTell) return;
        }
        char fdPath[24];
        size_t length = formatPid(tid, fdPath);
        std::memcpy(fdPath + length, "/fd", 4);
        int fds;
        ULONG openFailure = openUnder(tasks, fdPath, &fds);
        if (openFailure != NO_ERROR) search->failure = openFailure;
        if (fds < 0) {
            hidden = processIsHidden(errno);
            return;
        }
        hidden = !claimSockets(fds, pid, true, fdEntries, fdSize, search);
        close(fds);
        if (tablesReadCount < sizeof tablesRead / sizeof tablesRead[0]) {
            tablesRead[tablesReadCount++] = tid;
        }
    });
    if (failed != 0 && search->failure == NO_ERROR) search->failure = tableErrorOf(failed);
    close(tasks);
}

// Sockets that no /proc/<pid>/fd showed may be held by a thread of a process
// that /proc/<pid>/fd does not speak for: one whose main thread has ended
// while others run (a zombie leader has no descriptor table left, and its
// fd folder belongs to root from then on), or a thread that took a table of
// its own with unshare(CLONE_FILES). Of the processes walked, those whose
// own table could be read are looked at, and of the others only those of
// this run's user (the owner of /proc/<pid>): another user's process hides
// its threads' tables as well. Such a process has more than one thread, and
// the kernel counts the threads in the link count of /proc/<pid>/task
// (2 + threads), so a process of one thread costs a single stat; of the
// others only the threads whose table differs from the leader's are read.
// A socket found here goes to the first process found, the lowest pid, as
// /proc lists them in rising order.
void findOwnersThroughThreads(int proc, char* fdEntries, size_t fdSize, OwnerSearch* search) {
    char taskEntries[8 * 1024];
    const uid_t user = geteuid();
    for (size_t i = 0; i < search->walkedCount; ++i) {
        if (search->failure != NO_ERROR || search->unresolved == 0) return;
        const WalkedProcess& process = search->walked[i];
        char path[32];
        size_t n = formatPid(process.pid, path);
        struct stat status;
        // /proc/<pid>, which the walk has looked up already, is the cheaper
        // one to ask for the owner.
        if (process.tableHidden &&
            (!statUnder(proc, path, &status, search) || status.st_uid != user)) {
            continue;
        }
        std::memcpy(path + n, "/task", 6);
        if (!statUnder(proc, path, &status, search)) continue;
        if (status.st_nlink == 3) continue;  // the leader alone
        claimThroughThreads(proc, process.pid, taskEntries, sizeof taskEntries, fdEntries, fdSize,
                            search);
    }
}

}  // namespace

ULONG findOwners(const SocketList& sockets, DWORD* owners) {
    OwnerSearch search{InodeIndex(), owners, 0, NO_ERROR, -1, nullptr, 0, 0};
    for (size_t i = 0; i < sockets.count; ++i) {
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
        // /proc lists pids in rising order, so the first holder found is
        // the lowest; once every socket has one, the rest can be skipped.
        if (search.failure != NO_ERROR || (search.unresolved == 0 && ascending)) return;
        if (!parsePid(name, &pid)) return;
        if (pid < previousPid) ascending = false;
        previousPid = pid;

        char path[16];
        size_t n = formatPid(pid, path);
        std::memcpy(path + n, "/fd", 4);
        int fds;
        ULONG failure = openUnder(proc, path, &fds);
        if (failure != NO_ERROR) search.failure = failure;
        bool hidden = true;
        if (fds >= 0) {
            hidden = !claimSockets(fds, pid, false, fdEntries, sizeof fdEntries, &search);
            close(fds);
        } else if (!processIsHidden(errno)) {
            return;  // it has ended, or the walk has failed
        }
        if (!rememberWalked(&search, pid, hidden)) search.failure = ERROR_NOT_ENOUGH_MEMORY;
    });
    if (failed != 0 && search.failure == NO_ERROR) search.failure = tableErrorOf(failed);
    if (search.failure == NO_ERROR && search.unresolved != 0) {
        findOwnersThroughThreads(proc, fdEntries, sizeof fdEntries, &search);
    }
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
