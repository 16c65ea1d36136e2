// The threads' own descriptor tables: a socket that no /proc/<pid>/fd
// showed may be held through a thread of a process whose leader has ended or
// that took a table of its own. kcmp tells which threads share a table.

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "linux/error_codes.h"
#include "linux/owner_search.h"
#include "linux/procfs.h"

namespace linux_platform {

namespace {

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

}  // namespace linux_platform
