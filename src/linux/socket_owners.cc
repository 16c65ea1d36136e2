// Socket inode to owning pid: an index over the dump's inodes, one walk of
// every /proc/<pid>/fd, and a second dump for the sockets nobody held.

#include "linux/socket_owners.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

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

bool findOwners(const SocketList& sockets, DWORD* owners) {
    size_t unresolved = 0;
    for (size_t i = 0; i < sockets.count; ++i) {
        owners[i] = sockets.records[i].inode ? kUnknownOwnerPid : 0;
        if (sockets.records[i].inode) ++unresolved;
    }
    if (unresolved == 0) return true;

    InodeIndex index;
    bool ok = buildIndex(sockets, &index);
    int proc = ok ? openProc() : -1;
    if (proc >= 0) {
        char procEntries[32 * 1024];
        char fdEntries[32 * 1024];
        uint32_t previousPid = 0;
        bool ascending = true;
        forEachEntry(proc, procEntries, sizeof procEntries, [&](const char* name) {
            uint32_t pid;
            // /proc lists pids in rising order, so the first holder found is
            // the lowest; once every socket has one, the rest can be skipped.
            if (unresolved == 0 && ascending) return;
            if (!parsePid(name, &pid)) return;
            if (pid < previousPid) ascending = false;
            previousPid = pid;

            char path[16];
            size_t n = formatPid(pid, path);
            std::memcpy(path + n, "/fd", 4);
            int fds = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fds < 0) return;  // gone, or another user's process
            forEachEntry(fds, fdEntries, sizeof fdEntries, [&](const char* fdName) {
                if (fdName[0] == '.') return;
                char link[32];
                ssize_t length = readlinkat(fds, fdName, link, sizeof link);
                uint32_t inode, row;
                if (length <= 0 || !parseSocketLink(link, static_cast<size_t>(length), &inode)) return;
                if (!findRow(index, inode, &row)) return;
                if (owners[row] == kUnknownOwnerPid) {
                    owners[row] = pid;
                    --unresolved;
                } else if (pid < owners[row]) {
                    owners[row] = pid;
                }
            });
            close(fds);
        });
        close(proc);
    }
    freeIndex(&index);
    return proc >= 0;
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
