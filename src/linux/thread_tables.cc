// The threads' own descriptor tables: a socket may be held through a thread
// of a process whose leader has ended or that took a table of its own. kcmp
// tells which threads share a table, and which descriptors of a table copied
// from another are still the same.

#include "linux/thread_tables.h"

#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "linux/descriptor_tables.h"
#include "linux/owned.h"
#include "linux/proc_text.h"
#include "linux/procfs.h"

namespace linux_platform {

namespace {

enum TableKinship { kSameTable, kOtherTable, kNotOurs, kCannotTell };

// Whether two threads share one descriptor table, as kcmp tells. It asks
// for the right to trace both, as reading their descriptors does. ESRCH
// says only that kcmp does not know the pid: the thread may have ended, or
// it lives outside the caller's pid namespace; either way its table is read.
TableKinship compareTables(uint32_t one, uint32_t other) {
    long order = syscall(SYS_kcmp, static_cast<pid_t>(one), static_cast<pid_t>(other), KCMP_FILES,
                         0, 0);
    if (order == 0) return kSameTable;
    if (order > 0) return kOtherTable;
    return procAnswerOf(errno) == kProcessHidden ? kNotOurs : kCannotTell;
}

// kcmp takes pids of the caller's pid namespace, while the pids walked are
// those of the namespace /proc belongs to: they agree only when /proc/self
// names this process by its own pid. kcmp may also be missing from the
// kernel or refused to everyone by a seccomp filter (as container runtimes
// do by default). In all those cases it cannot be asked.
bool kcmpUsable(uint32_t shownSelf) {
    uint32_t self = static_cast<uint32_t>(getpid());
    return shownSelf == self && compareTables(self, self) == kSameTable;
}

// What looking into threads' tables costs, in kcmps of one descriptor: a
// descriptor read (a readlink, and its share of the folder's listing) costs
// about eight. The search of the threads may spend half as many as the
// walk's own descriptors (a sixteenth of what the walk costs), and a little
// more on a small machine; a process whose tables would take it past that
// is taken to hold every socket of the blocks (never passed over as holding
// none), so that a run costs about what its walk of /proc costs, however
// many threads keep a copy of a large table.
constexpr uint64_t kReadCost = 8;
constexpr uint64_t kSmallMachineBudget = 16384;

// The number of descriptors of a thread's table (the fd folder's size, from
// Linux 6.2; 0 before, or when it cannot be read) and the number of slots
// of the table (FDSize in its status; 0 when it cannot be read): no
// descriptor is numbered past it.
struct TableSize {
    uint64_t count;
    uint64_t slots;
};

// The count alone, or with the slots (a read of the thread's status) too.
TableSize tableSizeOf(int tasks, uint32_t tid, bool withSlots) {
    TableSize size{0, 0};
    ProcPath path = procPathOf(tid);
    addPart(&path, "fd");
    struct stat folder;
    if (fstatat(tasks, path.text, &folder, 0) == 0 && folder.st_size > 0) {
        size.count = static_cast<uint64_t>(folder.st_size);
    }
    uint32_t slots;
    if (withSlots && readStatusField(tasks, tid, "FDSize:", &slots)) size.slots = slots;
    return size;
}

// Reads the table of thread tid (its fd folder open as fds) as far as it
// differs from the table of thread reference, read already: kcmp tells, slot
// by slot, whether both hold the same open file there, and only a
// descriptor that differs, or that reference lacks, is read. False when
// kcmp gives up on them (one has ended, or it is refused now): then the
// table is to be read whole.
bool claimDifferences(int fds, uint32_t reference, uint32_t tid, const TableSize& size,
                      ProcessInWalk* process, Holdings* holdings, ReadFailure* failure,
                      bool* hidden) {
    uint64_t seen = 0;
    for (uint64_t slot = 0; slot < size.slots && (size.count == 0 || seen < size.count) &&
                            failure->code == 0 && !*hidden;
         ++slot) {
        long order = syscall(SYS_kcmp, static_cast<pid_t>(reference), static_cast<pid_t>(tid),
                             KCMP_FILE, slot, slot);
        if (order == 0) {
            ++seen;
            continue;
        }
        if (order < 0 && errno != EBADF) return false;
        // One of the two has no descriptor there: read it only when the
        // thread has one.
        if (order < 0 && syscall(SYS_kcmp, static_cast<pid_t>(tid), static_cast<pid_t>(tid),
                                 KCMP_FILE, slot, slot) != 0) {
            if (errno != EBADF) return false;
            continue;
        }
        char name[11];
        formatPid(static_cast<uint32_t>(slot), name);
        DescriptorSeen read = claimDescriptor(fds, name, process, holdings, nullptr, failure);
        if (read == kDescriptorRead) ++seen;
        *hidden = read == kDescriptorHidden;
    }
    return true;
}

// What it costs to read a thread's table: by kcmp against reference when
// there is one, else whole.
uint64_t costOf(const TableSize& size, bool byKcmp) {
    uint64_t entries = size.count != 0 ? size.count : size.slots;
    if (entries == 0) entries = 1024;  // neither known: a table of a usual size
    return byKcmp ? entries : entries * kReadCost;
}

// Without kcmp, how many descriptors a thread's table holds stands in for
// which table it is: the kernel gives the count as the size of the fd folder
// (since Linux 6.2; before that the folder's entries are counted, which
// costs no readlink). 0 when the folder cannot be read.
uint64_t descriptorCount(int tasks, uint32_t tid, const TableSize& size, FdEntries& entries) {
    if (size.count != 0) return size.count;
    ProcPath path = procPathOf(tid);
    addPart(&path, "fd");
    ReadFailure ignored{0, 0, nullptr};
    OwnedFd fds(openUnder(tasks, path.text, true, "count a thread's descriptors", &ignored));
    if (!fds.valid()) return 0;
    uint64_t count = 0;
    forEachEntry(fds.get(), entries, [&](const char* name) {
        if (name[0] != '.') ++count;
    });
    return count;
}

// Without kcmp: a thread whose table holds as many descriptors as the
// leader's, or as one read already, is taken to share it and is not read, so
// that a process of 500 threads sharing one large table costs a stat per
// thread, not 500 reads of the table. A table of its own that happens to
// hold as many descriptors is then not seen (docs/linux.md says so).
bool sharesByCount(int tasks, uint32_t tid, const TableSize& size, uint64_t leaderCount,
                   const uint64_t* countsRead, size_t tablesReadCount, FdEntries& entries) {
    uint64_t count = descriptorCount(tasks, tid, size, entries);
    if (count == 0) return false;
    if (count == leaderCount) return true;
    for (size_t i = 0; i < tablesReadCount; ++i) {
        if (countsRead[i] == count) return true;
    }
    return false;
}

// What the search of one process's threads needs from the run: /proc,
// whether kcmp can be asked (-1 until first needed), what is left of the
// budget, where the holdings go, and the buffers the folders are read into.
struct ThreadSearch {
    int proc;
    uint32_t shownSelf;
    int kcmpWorks;
    uint64_t budget;
    Holdings* holdings;
    ReadFailure* failure;
    DirentBuffer<8 * 1024> taskEntries;
    FdEntries fdEntries;
};

// Makes process a holder of every socket of the blocks but the IPv6-only
// listeners (whose holders decide which connections they accepted, so that
// a holder only supposed must never be one of them): for a process whose
// tables would cost too much to read.
void claimEverySocket(ProcessInWalk* process, ThreadSearch* search) {
    const SoughtSockets& sought = *search->holdings->sought;
    for (uint32_t s = 0; s < sought.count && search->failure->code == 0; ++s) {
        if (!sought.v6OnlyListener[s]) addHolding(search->holdings, process, s, search->failure);
    }
}

// Reads the descriptor tables of the threads of process pid that are not its
// leader's, each table once: kcmp tells which threads share a table, and a
// table is read as far as it differs from one read already. A process whose
// tables would cost more than is left of the budget is taken to hold every
// socket instead.
void claimThroughThreads(uint32_t pid, bool leaderRead, ThreadSearch* search) {
    ReadFailure* failure = search->failure;
    ProcPath pidPath = procPathOf(pid);
    OwnedFd dir(openUnder(search->proc, pidPath.text, true, "open a process's folder", failure));
    if (!dir.valid()) return;
    OwnedFd tasks(openUnder(dir.get(), "task", true, "open a process's tasks", failure));
    if (!tasks.valid()) return;
    ProcessInWalk process{dir.get(), -1, pid, kNotFoundYet};
    if (search->kcmpWorks < 0) search->kcmpWorks = kcmpUsable(search->shownSelf);
    const bool askKcmp = search->kcmpWorks == 1;
    FdEntries& fdEntries = search->fdEntries;
    // A thread of each table read, and its descriptor count; past eight
    // tables, one may be read twice.
    uint32_t tablesRead[8];
    uint64_t countsRead[8];
    size_t tablesReadCount = 0;
    const uint64_t leaderCount =
        askKcmp ? 0 : descriptorCount(tasks.get(), pid, tableSizeOf(tasks.get(), pid, false),
                                      fdEntries);
    uint32_t reference = leaderRead ? pid : 0;  // a thread whose table was read
    bool hidden = false;  // threads share their credentials: one hidden, all hidden
    bool claimedEvery = false;
    int failed = forEachEntry(tasks.get(), search->taskEntries, [&](const char* name) {
        uint32_t tid;
        if (hidden || claimedEvery || failure->code != 0) return;
        // The leader's table was read as /proc/<pid>/fd, and a leader that
        // has ended has none.
        if (!parsePid(name, &tid) || tid == pid) return;
        if (askKcmp) {
            TableKinship kinship = compareTables(pid, tid);
            for (size_t i = 0; kinship == kOtherTable && i < tablesReadCount; ++i) {
                kinship = compareTables(tablesRead[i], tid);
            }
            hidden = kinship == kNotOurs;
            if (kinship != kOtherTable && kinship != kCannotTell) return;
        }
        const TableSize size = tableSizeOf(tasks.get(), tid, askKcmp && reference != 0);
        if (!askKcmp && sharesByCount(tasks.get(), tid, size, leaderCount, countsRead,
                                      tablesReadCount, fdEntries)) {
            return;
        }
        // A table whose descriptors are few among many slots (one numbered
        // high) is listed rather than looked at slot by slot.
        const bool byKcmp = askKcmp && reference != 0 && size.slots != 0 &&
                            size.count != 0 && size.slots <= 2 * size.count + 1024;
        const uint64_t cost = costOf(size, byKcmp);
        if (cost > search->budget) {
            claimEverySocket(&process, search);
            claimedEvery = true;
            return;
        }
        search->budget -= cost;
        ProcPath fdPath = procPathOf(tid);
        addPart(&fdPath, "fd");
        ProcAnswer answer = kProcessEnded;
        OwnedFd fds(openUnder(tasks.get(), fdPath.text, true, "open a thread's fd folder", failure,
                              &answer));
        if (!fds.valid()) {
            hidden = answer == kProcessHidden;
            return;
        }
        if (!byKcmp || !claimDifferences(fds.get(), reference, tid, size, &process,
                                         search->holdings, failure, &hidden)) {
            size_t entriesRead = 0;
            hidden = !claimTable(fds.get(), &process, search->holdings, nullptr, fdEntries,
                                 &entriesRead, failure);
        }
        fds.reset();
        if (reference == 0) reference = tid;
        if (tablesReadCount < sizeof tablesRead / sizeof tablesRead[0]) {
            countsRead[tablesReadCount] = descriptorCount(tasks.get(), tid, size, fdEntries);
            tablesRead[tablesReadCount++] = tid;
        }
    });
    if (failed != 0) failWithErrno(failure, failed, "read a process's tasks");
}

// fstatat under /proc; false when the process has ended or hides it, or
// when it failed, and then the search fails too.
bool statUnder(int proc, const char* path, struct stat* status, ReadFailure* failure) {
    if (fstatat(proc, path, status, 0) == 0) return true;
    if (procAnswerOf(errno) == kProcReadFailed) {
        failWithErrno(failure, errno, "stat a process's folder");
    }
    return false;
}

}  // namespace

// A socket may be held through a thread of a process that /proc/<pid>/fd
// does not speak for: one whose main thread has ended while others run (a
// zombie leader has no descriptor table left, and its fd folder belongs to
// root from then on), or a thread that took a table of its own with
// unshare(CLONE_FILES), beside any holder that a process's own table shows,
// so every socket is sought here too. Of the processes walked, those whose
// own table could be read are looked at, and of the others only those of
// this run's user (the owner of /proc/<pid>): another user's process hides
// its threads' tables as well. Such a process has more than one thread, and
// the kernel counts the threads in the link count of /proc/<pid>/task
// (2 + threads), so a process of one thread costs a single stat. Every
// process found holding a socket this way is one of its holders, named and
// timed at once.
bool searchThreadTables(int proc, uint32_t shownSelf, const Walk& walk, Holdings* holdings,
                        ReadFailure* failure) {
    ThreadSearch search{proc, shownSelf, -1, walk.entriesRead / 2 + kSmallMachineBudget,
                        holdings, failure, {}, {}};
    const uid_t user = geteuid();
    for (size_t i = 0; i < walk.processes.count && failure->code == 0; ++i) {
        const WalkedProcess& process = walk.processes[i];
        ProcPath path = procPathOf(process.pid);
        struct stat status;
        // /proc/<pid>, which the walk has looked up already, is the cheaper
        // one to ask for the owner.
        if (process.tableHidden &&
            (!statUnder(proc, path.text, &status, failure) || status.st_uid != user)) {
            continue;
        }
        addPart(&path, "task");
        if (!statUnder(proc, path.text, &status, failure)) continue;
        if (status.st_nlink == 3) continue;  // the leader alone
        claimThroughThreads(process.pid, !process.tableHidden, &search);
    }
    return failure->code == 0;
}

}  // namespace linux_platform
