// Socket inode to the processes that hold it: an index over the block
// sockets' inodes, one walk of every /proc/<pid>/fd, then, for sockets that
// no table showed, the threads' own tables (socket_threads.cc), io_uring
// registered files (socket_rings.cc) and a second dump.

#include "linux/socket_owners.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "linux/growable_array.h"
#include "linux/owner_search.h"
#include "linux/proc_text.h"
#include "linux/process_names.h"
#include "linux/procfs.h"
#include "linux/proc_view.h"
#include "linux/socket_dump.h"

namespace linux_platform {

namespace {

size_t slotOf(uint32_t inode, size_t mask) {
    return (inode * 2654435761u) & mask;
}

// Numbers the distinct inodes of rows: rowSockets[i] is row i's socket, or
// kNotFoundYet for a row without an inode.
bool buildIndex(const SocketList& rows, uint32_t* rowSockets, InodeIndex* index,
                size_t* socketCount) {
    size_t slots = 16;
    while (slots < rows.count * 2) slots *= 2;
    index->inodes = static_cast<uint32_t*>(std::calloc(slots, sizeof(uint32_t)));
    index->sockets = static_cast<uint32_t*>(std::malloc(slots * sizeof(uint32_t)));
    index->mask = slots - 1;
    if (index->inodes == nullptr || index->sockets == nullptr) return false;
    *socketCount = 0;
    for (size_t i = 0; i < rows.count; ++i) {
        uint32_t inode = rows.records[i].inode;
        rowSockets[i] = kNotFoundYet;
        if (inode == 0) continue;
        size_t slot = slotOf(inode, index->mask);
        while (index->inodes[slot] != 0 && index->inodes[slot] != inode) {
            slot = (slot + 1) & index->mask;
        }
        if (index->inodes[slot] == 0) {
            index->inodes[slot] = inode;
            index->sockets[slot] = static_cast<uint32_t>((*socketCount)++);
        }
        rowSockets[i] = index->sockets[slot];
    }
    return true;
}

void freeIndex(InodeIndex* index) {
    std::free(index->inodes);
    std::free(index->sockets);
}

}  // namespace

bool findSocket(const InodeIndex& index, uint32_t inode, uint32_t* socket) {
    size_t slot = slotOf(inode, index.mask);
    while (index.inodes[slot] != 0) {
        if (index.inodes[slot] == inode) {
            *socket = index.sockets[slot];
            return true;
        }
        slot = (slot + 1) & index.mask;
    }
    return false;
}

namespace {

// Room for a Linux file name (255 bytes) and its NUL.
constexpr size_t kLinuxNameSize = 256;

// Names process, through its own directory, as a holder, and times it when
// that directory is open. A process that ended meanwhile has no name; one
// whose executable link could not be read fails the search.
bool registerProcess(OwnerSearch* search, ProcessInWalk* process) {
    HoldingProcess found{process->pid, kStartUnknown, false, 0};
    char name[kLinuxNameSize] = "";
    int failed;
    if (process->dir >= 0) {
        found.timed = true;
        if (!readStartTime(process->dir, "stat", &found.startTime, &search->failure)) {
            found.startTime = kStartUnknown;
        }
        failed = nameProcess(process->dir, process->pid, name, sizeof name);
    } else {
        failed = nameProcessThroughFds(process->fds, process->pid, name, sizeof name);
    }
    if (failed != 0) {
        failWithErrno(&search->failure, failed, "read an executable link");
        return false;
    }
    size_t length = std::strlen(name) + 1;
    found.nameAt = search->namesUsed;
    bool kept = true;
    for (size_t i = 0; i < length && kept; ++i) {
        kept = appendGrowing(&search->names, &search->namesUsed, &search->namesCapacity, name[i],
                             size_t{1024});
    }
    kept = kept && appendGrowing(&search->processes, &search->processCount,
                                 &search->processCapacity, found, size_t{16});
    if (!kept) {
        failWithCode(&search->failure, kNotEnoughMemory, "keep a holder");
        return false;
    }
    process->found = static_cast<uint32_t>(search->processCount - 1);
    return true;
}

}  // namespace

void addHolding(OwnerSearch* search, ProcessInWalk* process, uint32_t socket) {
    if (process->found == kNotFoundYet && !registerProcess(search, process)) return;
    if (!appendGrowing(&search->holdings, &search->holdingCount, &search->holdingCapacity,
                       Holding{socket, process->found}, size_t{64})) {
        failWithCode(&search->failure, kNotEnoughMemory, "keep a holding");
        return;
    }
    if (search->holderCounts[socket]++ == 0) --search->unheld;
}

DescriptorSeen claimDescriptor(int fds, const char* fdName, ProcessInWalk* process,
                               bool collectRings, OwnerSearch* search) {
    char link[32];
    ssize_t length = readlinkat(fds, fdName, link, sizeof link);
    if (length < 0) {
        // The directory of a process that we may not trace opens, and
        // then every link in it is refused alike. A descriptor closed
        // meanwhile is no socket.
        ProcAnswer answer = procAnswerOf(errno);
        if (answer == kProcReadFailed) failWithErrno(&search->failure, errno, "read a fd link");
        return answer == kProcessHidden ? kDescriptorHidden : kNoDescriptor;
    }
    uint32_t inode, socket;
    if (parseSocketLink(link, static_cast<size_t>(length), &inode)) {
        if (findSocket(search->index, inode, &socket) && search->sought[socket]) {
            addHolding(search, process, socket);
        }
        return kDescriptorRead;
    }
    static const char kRing[] = "anon_inode:[io_uring]";
    uint32_t fd;
    if (collectRings && static_cast<size_t>(length) == sizeof kRing - 1 &&
        std::memcmp(link, kRing, sizeof kRing - 1) == 0 && parsePid(fdName, &fd) &&
        !appendGrowing(&search->rings, &search->ringCount, &search->ringCapacity,
                       Ring{process->pid, fd}, size_t{16})) {
        failWithCode(&search->failure, kNotEnoughMemory, "keep an io_uring");
    }
    return kDescriptorRead;
}

bool claimSockets(int fds, ProcessInWalk* process, bool collectRings, char* buffer,
                  size_t bufferSize, OwnerSearch* search) {
    bool hidden = false;
    int failed = forEachEntry(fds, buffer, bufferSize, [&](const char* fdName) {
        if (fdName[0] == '.' || hidden || search->failure.code != 0) return;
        ++search->entriesRead;
        hidden = claimDescriptor(fds, fdName, process, collectRings, search) == kDescriptorHidden;
    });
    if (failed != 0) failWithErrno(&search->failure, failed, "read a fd folder");
    return !hidden;
}

void claimEverySocket(OwnerSearch* search, ProcessInWalk* process) {
    for (uint32_t s = 0; s < search->socketCount && search->failure.code == 0; ++s) {
        if (!search->v6OnlyListener[s]) addHolding(search, process, s);
    }
}

namespace {

// One walk of /proc: every process's descriptor table. A holder's start
// time and name are read through the parent of the fd folder the walk
// opened, which stays that process's folder, never another's that took the
// pid meanwhile.
void walkProcesses(int proc, char* fdEntries, size_t fdSize, OwnerSearch* search) {
    char procEntries[32 * 1024];
    int failed = forEachEntry(proc, procEntries, sizeof procEntries, [&](const char* name) {
        uint32_t pid;
        if (search->failure.code != 0 || !parsePid(name, &pid)) return;
        ProcPath fdPath = procPathOf(pid);
        addPart(&fdPath, "fd");
        ProcAnswer answer = kProcessEnded;
        int fds = openUnder(proc, fdPath.text, true, "open a fd folder", &search->failure, &answer);
        bool hidden = fds < 0 && answer == kProcessHidden;
        if (fds >= 0) {
            ProcessInWalk process{-1, fds, pid, kNotFoundYet};
            hidden = !claimSockets(fds, &process, true, fdEntries, fdSize, search);
            close(fds);
        }
        if (hidden) search->sawHiddenTable = true;
        if ((fds >= 0 || hidden) &&
            !appendGrowing(&search->walked, &search->walkedCount, &search->walkedCapacity,
                           WalkedProcess{pid, hidden}, size_t{512})) {
            failWithCode(&search->failure, kNotEnoughMemory, "keep a walked process");
        }
    });
    if (failed != 0) failWithErrno(&search->failure, failed, "read /proc");
}

// The start times of the holders of every socket that several processes
// hold, which order them (the walk names holders without timing them: a
// start time costs a file read per holder). Read after the walk, through
// /proc/<pid>: a holder that ended since has none and comes last.
void timeSharedHolders(int proc, OwnerSearch* search) {
    Holding* holdings = search->holdings;
    std::sort(holdings, holdings + search->holdingCount, [](const Holding& a, const Holding& b) {
        return a.socket != b.socket ? a.socket < b.socket : a.process < b.process;
    });
    for (size_t first = 0; first < search->holdingCount && search->failure.code == 0;) {
        size_t end = first + 1;
        while (end < search->holdingCount && holdings[end].socket == holdings[first].socket) ++end;
        bool shared = holdings[end - 1].process != holdings[first].process;
        for (size_t h = first; shared && h < end; ++h) {
            HoldingProcess& holder = search->processes[holdings[h].process];
            if (holder.timed) continue;
            holder.timed = true;
            ProcPath path = procPathOf(holder.pid);
            int dir = openUnder(proc, path.text, true, "open a holder's folder", &search->failure);
            if (dir < 0) continue;
            if (!readStartTime(dir, "stat", &holder.startTime, &search->failure)) {
                holder.startTime = kStartUnknown;
            }
            close(dir);
        }
        first = end;
    }
}

// A /proc that does not show this very process is not the kernel's view of
// this machine (an empty folder, a tmpfs, another pid namespace's /proc that
// we are not in): finding nobody there proves nothing.
bool procShowsThisProcess(int proc, ReadFailure* failure) {
    char link[16];
    ssize_t length = readlinkat(proc, "self", link, sizeof link - 1);
    uint32_t pid;
    if (length > 0) link[length] = '\0';
    if (length > 0 && parsePid(link, &pid)) return true;
    failWithCode(failure, kReadFailed, "find this process in /proc", length < 0 ? errno : 0);
    return false;
}

// A socket that was open at the dump but that no process held during the
// walk has most often just been closed: a busy server accepts and closes
// connections on its own port all the time. A second dump of the blocks
// tells: a socket that no longer shows with its inode (gone, or orphaned
// into FIN_WAIT or TIME_WAIT, which have none) is held by nobody now, as if
// the first dump had been made a moment later. So is an MPTCP subflow whose
// connection's socket its program has closed: the subflow keeps that
// socket's inode while its peer keeps its end, but no MPTCP socket has that
// inode any more. One still open otherwise has a holder that could not be
// found or seen; so has every one when a dump fails, or when the kernel
// does not say which sockets are subflows. released[s] is set for the
// sockets closed.
void releaseClosedSockets(const PortBlocks& blocks, const OwnerSearch& search, bool* released) {
    SocketList current;
    ReadFailure ignored{0, 0, nullptr};
    bool* open = static_cast<bool*>(std::calloc(search.socketCount + 1, sizeof(bool)));
    bool* subflow = static_cast<bool*>(std::calloc(search.socketCount + 1, sizeof(bool)));
    uint32_t* mptcpInodes = nullptr;
    size_t mptcpCount = 0;
    bool anySubflow = false;
    if (open != nullptr && subflow != nullptr &&
        dumpBlockSockets(blocks, &current, &ignored, kFilterInKernel, true)) {
        uint32_t socket;
        for (size_t i = 0; i < current.count; ++i) {
            const SocketRecord& record = current.records[i];
            if (record.inode == 0 || !findSocket(search.index, record.inode, &socket)) continue;
            // A socket is a subflow only when every row of it says so.
            subflow[socket] = open[socket] ? subflow[socket] && record.mptcpSubflow
                                           : record.mptcpSubflow;
            open[socket] = true;
            anySubflow = anySubflow || (record.mptcpSubflow && search.holderCounts[socket] == 0);
        }
        bool mptcpKnown = anySubflow && dumpMptcpInodes(&mptcpInodes, &mptcpCount, &ignored);
        std::sort(mptcpInodes, mptcpInodes + mptcpCount);
        for (size_t i = 0; i < current.count && mptcpKnown; ++i) {
            const SocketRecord& record = current.records[i];
            if (record.inode != 0 && findSocket(search.index, record.inode, &socket) &&
                subflow[socket] &&
                !std::binary_search(mptcpInodes, mptcpInodes + mptcpCount, record.inode)) {
                open[socket] = false;
            }
        }
        for (size_t s = 0; s < search.socketCount; ++s) {
            released[s] = search.holderCounts[s] == 0 && !open[s];
        }
    }
    std::free(mptcpInodes);
    std::free(open);
    std::free(subflow);
    freeSockets(&current);
}

// The owners of every row from the holdings found: each socket's holders
// once each, earliest started first, or the unknown holder. A socket made
// by another user (the dump gives its creator's uid) may have holders among
// the processes whose descriptors could not be read, when there were any
// (or that /proc hides from this user): then it has the unknown holder
// after those found, so that a socket an allowed program shares with a
// process out of sight is never passed. The caller's own sockets keep their
// holders as found. When /proc leaves out whole pid namespaces, every
// socket may have a holder there.
bool gatherOwners(const SocketList& rows, const uint32_t* rowSockets, OwnerSearch* search,
                  const bool* released, SocketOwners* out) {
    const HoldingProcess* processes = search->processes;
    std::sort(search->holdings, search->holdings + search->holdingCount,
              [processes](const Holding& a, const Holding& b) {
                  if (a.socket != b.socket) return a.socket < b.socket;
                  const HoldingProcess& x = processes[a.process];
                  const HoldingProcess& y = processes[b.process];
                  if (x.startTime != y.startTime) return x.startTime < y.startTime;
                  return x.pid != y.pid ? x.pid < y.pid : a.process < b.process;
              });
    size_t socketCount = search->socketCount;
    bool* outOfSight = static_cast<bool*>(std::calloc(socketCount + 1, sizeof(bool)));
    if (outOfSight != nullptr && (search->sawHiddenTable || search->missesProcesses)) {
        const uint32_t user = geteuid();
        for (size_t i = 0; i < rows.count; ++i) {
            if (rowSockets[i] != kNotFoundYet &&
                (rows.records[i].uid != user || search->missesProcesses)) {
                outOfSight[rowSockets[i]] = true;
            }
        }
    }
    uint32_t* socketFirst = static_cast<uint32_t*>(std::malloc((socketCount + 1) * sizeof(uint32_t)));
    uint32_t* socketOwners = static_cast<uint32_t*>(std::calloc(socketCount + 1, sizeof(uint32_t)));
    out->owners = static_cast<EndpointOwner*>(
        std::malloc((search->holdingCount + socketCount + 1) * sizeof(EndpointOwner)));
    out->firstOwner = static_cast<uint32_t*>(std::malloc((rows.count + 1) * sizeof(uint32_t)));
    out->ownerCount = static_cast<uint32_t*>(std::malloc((rows.count + 1) * sizeof(uint32_t)));
    bool ready = outOfSight != nullptr && socketFirst != nullptr && socketOwners != nullptr &&
                 out->owners != nullptr && out->firstOwner != nullptr &&
                 out->ownerCount != nullptr;
    if (ready) {
        out->names = search->names;
        search->names = nullptr;
        static const char kNoName[] = "";
        uint32_t used = 0;
        size_t h = 0;
        for (uint32_t s = 0; s < socketCount; ++s) {
            socketFirst[s] = used;
            for (; h < search->holdingCount && search->holdings[h].socket == s; ++h) {
                const HoldingProcess& p = processes[search->holdings[h].process];
                // A process seen twice (two descriptors, or a table and a
                // thread's) is one holder.
                if (used > socketFirst[s] && out->owners[used - 1].pid == p.pid &&
                    out->owners[used - 1].startTime == p.startTime) {
                    continue;
                }
                out->owners[used++] = EndpointOwner{p.pid, p.startTime, out->names + p.nameAt};
            }
            if ((used == socketFirst[s] && !released[s]) ||
                (used > socketFirst[s] && outOfSight[s])) {
                out->owners[used++] = EndpointOwner{0, 0, kNoName};
            }
            socketOwners[s] = used - socketFirst[s];
        }
        for (size_t i = 0; i < rows.count; ++i) {
            uint32_t s = rowSockets[i];
            out->firstOwner[i] = s == kNotFoundYet ? 0 : socketFirst[s];
            out->ownerCount[i] = s == kNotFoundYet ? 0 : socketOwners[s];
        }
    }
    std::free(outOfSight);
    std::free(socketFirst);
    std::free(socketOwners);
    return ready;
}

void freeSearch(OwnerSearch* search) {
    freeIndex(&search->index);
    std::free(search->holderCounts);
    std::free(search->sought);
    std::free(search->v6OnlyListener);
    std::free(search->processes);
    std::free(search->holdings);
    std::free(search->names);
    std::free(search->rings);
    std::free(search->walked);
}

}  // namespace

bool findSocketOwners(const SocketList& rows, const PortBlocks& blocks, SocketOwners* out,
                      ReadFailure* failure) {
    OwnerSearch search{};
    search.kcmpWorks = -1;
    uint32_t* rowSockets = static_cast<uint32_t*>(std::malloc((rows.count + 1) * sizeof(uint32_t)));
    bool built = rowSockets != nullptr &&
                 buildIndex(rows, rowSockets, &search.index, &search.socketCount);
    search.holderCounts =
        static_cast<uint32_t*>(std::calloc(search.socketCount + 1, sizeof(uint32_t)));
    search.sought = static_cast<bool*>(std::malloc(search.socketCount + 1));
    search.v6OnlyListener = static_cast<bool*>(std::malloc(search.socketCount + 1));
    bool* released = static_cast<bool*>(std::calloc(search.socketCount + 1, sizeof(bool)));
    if (!built || search.holderCounts == nullptr || search.sought == nullptr ||
        search.v6OnlyListener == nullptr || released == nullptr) {
        failWithCode(&search.failure, kNotEnoughMemory, "index the block sockets");
    } else {
        std::memset(search.sought, 1, search.socketCount);
        std::memset(search.v6OnlyListener, 1, search.socketCount);
        for (size_t i = 0; i < rows.count; ++i) {
            if (rowSockets[i] != kNotFoundYet && rows.records[i].standing != kV6OnlyListener) {
                search.v6OnlyListener[rowSockets[i]] = false;
            }
        }
        search.unheld = search.socketCount;
    }

    // Nothing to look for: no process holds a socket without an inode, and
    // the holders of IPv6-only listeners matter only beside connections on
    // their port. Then /proc is not opened.
    bool anyEndpoint = false;
    for (size_t i = 0; i < rows.count && !anyEndpoint; ++i) {
        anyEndpoint = rows.records[i].inode != 0 && rows.records[i].standing != kV6OnlyListener;
    }
    if (!anyEndpoint && released != nullptr) {
        for (size_t s = 0; s < search.socketCount; ++s) released[s] = true;
    }
    if (search.failure.code == 0 && anyEndpoint) {
        int proc = openProc(&search.failure);
        if (proc >= 0 && procShowsThisProcess(proc, &search.failure)) {
            char fdEntries[32 * 1024];
            search.sawHiddenTable = procHidesOtherUsers(proc);
            search.missesProcesses = procMissesOtherNamespaces(proc);
            walkProcesses(proc, fdEntries, sizeof fdEntries, &search);
            // A socket that a process's own table shows may be held through
            // a thread's table or a ring as well, by a process not allowed
            // beside one that is: every socket is sought there too.
            if (search.failure.code == 0) {
                findHoldersThroughThreads(proc, fdEntries, sizeof fdEntries, &search);
            }
            if (search.failure.code == 0) findHoldersThroughRings(proc, &search);
            if (search.failure.code == 0) timeSharedHolders(proc, &search);
        }
        if (proc >= 0) close(proc);
        if (search.failure.code == 0 && search.unheld != 0) {
            releaseClosedSockets(blocks, search, released);
        }
    }
    if (search.failure.code == 0 && !gatherOwners(rows, rowSockets, &search, released, out)) {
        failWithCode(&search.failure, kNotEnoughMemory, "gather the owners");
    }
    std::free(released);
    std::free(rowSockets);
    freeSearch(&search);
    if (search.failure.code == 0) return true;
    *failure = search.failure;
    freeSocketOwners(out);
    return false;
}

void freeSocketOwners(SocketOwners* owners) {
    std::free(owners->owners);
    std::free(owners->firstOwner);
    std::free(owners->ownerCount);
    std::free(owners->names);
    *owners = SocketOwners();
}

}  // namespace linux_platform
