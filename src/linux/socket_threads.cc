// The threads' own descriptor tables: a socket that no /proc/<pid>/fd
// showed may be held through a thread of a process whose leader has ended or
// that took a table of its own. kcmp tells which threads share a table.

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "linux/owner_search.h"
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
bool kcmpUsable(int proc, OwnerSearch* search) {
    if (search->kcmpWorks < 0) {
        uint32_t self = static_cast<uint32_t>(getpid());
        char link[16];
        ssize_t length = readlinkat(proc, "self", link, sizeof link - 1);
        uint32_t shown = 0;
        if (length > 0) link[length] = '\0';
        search->kcmpWorks = length > 0 && parsePid(link, &shown) && shown == self &&
                            compareTables(self, self) == kSameTable;
    }
    return search->kcmpWorks == 1;
}

// Without kcmp, how many descriptors a thread's table holds stands in for
// which table it is: the kernel gives the count as the size of the fd folder
// (since Linux 6.2; before that the folder's entries are counted, which
// costs no readlink). 0 when the folder cannot be read.
uint64_t descriptorCount(int tasks, const char* fdPath, char* entries, size_t entriesSize) {
    struct stat status;
    if (fstatat(tasks, fdPath, &status, 0) != 0) return 0;
    if (status.st_size > 0) return static_cast<uint64_t>(status.st_size);
    ReadFailure ignored{0, 0, nullptr};
    int fds = openUnder(tasks, fdPath, true, "count a thread's descriptors", &ignored);
    if (fds < 0) return 0;
    uint64_t count = 0;
    forEachEntry(fds, entries, entriesSize, [&](const char* name) {
        if (name[0] != '.') ++count;
    });
    close(fds);
    return count;
}

// Reads the descriptor tables of the threads of process pid that are not its
// leader's, each table once. Without kcmp, a thread whose table holds as
// many descriptors as the leader's or as one already read is taken to share
// it and is skipped: a socket held only there then stays without a holder
// and is refused as <unknown>, never passed over, and a process of 500
// threads sharing one large table costs one stat per thread, not 500 reads
// of the table.
void claimThroughThreads(int proc, uint32_t pid, char* taskEntries, size_t taskSize,
                         char* fdEntries, size_t fdSize, OwnerSearch* search) {
    ProcPath pidPath = procPathOf(pid);
    int dir = openUnder(proc, pidPath.text, true, "open a process's folder", &search->failure);
    if (dir < 0) return;
    int tasks = openUnder(dir, "task", true, "open a process's tasks", &search->failure);
    if (tasks < 0) {
        close(dir);
        return;
    }
    ProcessInWalk process{dir, -1, pid, kNotFoundYet};
    const bool askKcmp = kcmpUsable(proc, search);
    // A thread of each table read, and its descriptor count; past eight
    // tables, one may be read twice.
    uint32_t tablesRead[8];
    uint64_t countsRead[8];
    size_t tablesReadCount = 0;
    uint64_t leaderCount = 0;
    if (!askKcmp) {
        ProcPath leaderFds = procPathOf(pid);
        addPart(&leaderFds, "fd");
        leaderCount = descriptorCount(tasks, leaderFds.text, fdEntries, fdSize);
    }
    bool hidden = false;  // threads share their credentials: one hidden, all hidden
    int failed = forEachEntry(tasks, taskEntries, taskSize, [&](const char* name) {
        uint32_t tid;
        if (hidden || search->failure.code != 0) return;
        // The leader's table was read as /proc/<pid>/fd, and a leader that
        // has ended has none.
        if (!parsePid(name, &tid) || tid == pid) return;
        ProcPath fdPath = procPathOf(tid);
        addPart(&fdPath, "fd");
        uint64_t count = 0;
        if (askKcmp) {
            TableKinship kinship = compareTables(pid, tid);
            for (size_t i = 0; kinship == kOtherTable && i < tablesReadCount; ++i) {
                kinship = compareTables(tablesRead[i], tid);
            }
            hidden = kinship == kNotOurs;
            if (kinship != kOtherTable && kinship != kCannotTell) return;
        } else {
            count = descriptorCount(tasks, fdPath.text, fdEntries, fdSize);
            if (count != 0 && count == leaderCount) return;
            for (size_t i = 0; count != 0 && i < tablesReadCount; ++i) {
                if (countsRead[i] == count) return;
            }
        }
        ProcAnswer answer = kProcessEnded;
        int fds = openUnder(tasks, fdPath.text, true, "open a thread's fd folder",
                            &search->failure, &answer);
        if (fds < 0) {
            hidden = answer == kProcessHidden;
            return;
        }
        hidden = !claimSockets(fds, &process, false, fdEntries, fdSize, search);
        close(fds);
        if (tablesReadCount < sizeof tablesRead / sizeof tablesRead[0]) {
            countsRead[tablesReadCount] = count;
            tablesRead[tablesReadCount++] = tid;
        }
    });
    if (failed != 0) failWithErrno(&search->failure, failed, "read a process's tasks");
    close(tasks);
    close(dir);
}

// fstatat under /proc; false when the process has ended or hides it, or
// when it failed, and then the search fails too.
bool statUnder(int proc, const char* path, struct stat* status, OwnerSearch* search) {
    if (fstatat(proc, path, status, 0) == 0) return true;
    if (procAnswerOf(errno) == kProcReadFailed) {
        failWithErrno(&search->failure, errno, "stat a process's folder");
    }
    return false;
}

}  // namespace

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
// Every process found holding a sought socket this way is one of its
// holders.
void findHoldersThroughThreads(int proc, char* fdEntries, size_t fdSize, OwnerSearch* search) {
    char taskEntries[8 * 1024];
    const uid_t user = geteuid();
    for (size_t i = 0; i < search->walkedCount && search->failure.code == 0; ++i) {
        const WalkedProcess& process = search->walked[i];
        ProcPath path = procPathOf(process.pid);
        struct stat status;
        // /proc/<pid>, which the walk has looked up already, is the cheaper
        // one to ask for the owner.
        if (process.tableHidden &&
            (!statUnder(proc, path.text, &status, search) || status.st_uid != user)) {
            continue;
        }
        addPart(&path, "task");
        if (!statUnder(proc, path.text, &status, search)) continue;
        if (status.st_nlink == 3) continue;  // the leader alone
        claimThroughThreads(proc, process.pid, taskEntries, sizeof taskEntries, fdEntries, fdSize,
                            search);
    }
}

}  // namespace linux_platform
