// The process list: a Tool Help snapshot made from /proc, each process with
// the file name of its executable.
//
// A snapshot reads /proc as its reader advances, a small directory read at a
// time, and reads a process's executable link only when the reader reaches
// that process. A lookup that finds its owner among the first processes
// never lists or names the ones after it, which matters because the scan
// takes a snapshot for every row in a block, and a busy server has thousands.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "linux/growable_array.h"
#include "linux/owner_identity.h"
#include "linux/parsers.h"
#include "linux/procfs.h"

using namespace linux_platform;

namespace {

// Room for a few dozen entries of /proc per read, and for the largest entry
// getdents64 can return (a 255-byte name).
constexpr size_t kDirectoryBufferSize = 2048;
static_assert(kDirectoryBufferSize >= offsetof(dirent64, d_name) + 256, "one entry must fit");

struct ProcessSnapshot {
    int proc;       // /proc, open until CloseHandle
    size_t filled;  // bytes of entries that the last read returned
    size_t next;    // offset in entries of the next entry to look at
    bool listed;    // the directory is done
    bool failed;    // a read of the directory failed: the list ends there
    // Processes without an executable link, listed after all the others
    // (see readNext).
    uint32_t* postponed;
    size_t postponedCount;
    size_t postponedCapacity;
    size_t postponedNext;
    alignas(dirent64) char entries[kDirectoryBufferSize];
};

// The pid of the next process in the directory; false at its end. Reads on
// until getdents64 returns 0: a short read does not mean the end (with a
// signal pending the kernel returns short reads while entries remain).
bool nextListedProcess(ProcessSnapshot* snapshot, uint32_t* pid) {
    for (;;) {
        if (snapshot->next >= snapshot->filled) {
            if (snapshot->listed) return false;
            ssize_t got = getdents64(snapshot->proc, snapshot->entries, sizeof snapshot->entries);
            if (got <= 0) {
                snapshot->listed = true;
                snapshot->failed = got < 0;
                snapshot->filled = 0;
                snapshot->next = 0;
                return false;
            }
            snapshot->filled = static_cast<size_t>(got);
            snapshot->next = 0;
        }
        auto* entry = reinterpret_cast<dirent64*>(snapshot->entries + snapshot->next);
        snapshot->next += entry->d_reclen;
        if (parsePid(entry->d_name, pid)) return true;
    }
}

bool postpone(ProcessSnapshot* snapshot, uint32_t pid) {
    return appendGrowing(&snapshot->postponed, &snapshot->postponedCount,
                         &snapshot->postponedCapacity, pid, 64);
}

// The name of the executable that the exe link at path (below /proc) leads
// to, into name; 0, or the errno of the failed readlink.
int nameFromLink(int proc, const char* path, char* name, size_t nameSize) {
    char target[4096];
    ssize_t length = readlinkat(proc, path, target, sizeof target);
    if (length <= 0) return length < 0 ? errno : ENOENT;
    if (static_cast<size_t>(length) == sizeof target) return ENAMETOOLONG;
    // The mark is the kernel's only when the file itself is gone; stat
    // follows the link to the running file, whatever its path now says.
    bool gone = false;
    if (endsInDeletedMark(target, static_cast<size_t>(length))) {
        struct stat file;
        gone = fstatat(proc, path, &file, 0) == 0 && file.st_nlink == 0;
    }
    exeFileName(target, static_cast<size_t>(length), gone, name, nameSize);
    return 0;
}

// A process whose main thread ended with pthread_exit while others run has
// a zombie leader without an executable of its own; each of its live
// threads still shows the process's.
void nameFromThreads(int proc, uint32_t pid, char* name, size_t nameSize) {
    char path[sizeof "4294967295/task/4294967295/exe"];
    size_t pidLength = formatPid(pid, path);
    std::memcpy(path + pidLength, "/task", sizeof "/task");
    // Only such a process has more than one thread; the link count of its
    // task directory is 2 plus its threads.
    struct stat tasks;
    if (fstatat(proc, path, &tasks, 0) != 0 || tasks.st_nlink <= 3) return;
    int taskDirectory = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (taskDirectory < 0) return;
    alignas(dirent64) char entries[1024];
    bool named = false;
    while (!named) {
        ssize_t got = getdents64(taskDirectory, entries, sizeof entries);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got && !named;) {
            auto* entry = reinterpret_cast<dirent64*>(entries + at);
            at += entry->d_reclen;
            uint32_t tid;
            if (!parsePid(entry->d_name, &tid) || tid == pid) continue;
            std::memcpy(path + pidLength, "/task/", sizeof "/task/" - 1);
            size_t length = pidLength + sizeof "/task/" - 1;
            length += formatPid(tid, path + length);
            std::memcpy(path + length, "/exe", sizeof "/exe");
            named = nameFromLink(proc, path, name, nameSize) == 0;
        }
    }
    close(taskDirectory);
}

// Whether pid is still the process that started at start, asked once its
// name has been read: a process that has the pid and that start time now
// had the pid all along since the table was read (a pid is given again only
// after its process has ended), so the name read was its own. Any doubt
// says no.
bool stillTheOwner(int proc, uint32_t pid, uint64_t start) {
    if (start == kStartUnknown) return false;
    char name[11];
    formatPid(pid, name);
    int dir = openat(proc, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    uint64_t now;
    bool same = readStartTime(dir, "stat", &now) && now == start;
    close(dir);
    return same;
}

bool validEntry(PROCESSENTRY32* entry) {
    return entry != nullptr && entry->dwSize >= sizeof(PROCESSENTRY32);
}

void fillEntry(uint32_t pid, PROCESSENTRY32* entry) {
    DWORD size = entry->dwSize;
    std::memset(entry, 0, sizeof(PROCESSENTRY32));
    entry->dwSize = size;
    entry->th32ProcessID = pid;
}

// Processes come in the directory's order, each named when the reader
// reaches it (szExeFile holds any Linux file name, at most 255 bytes, with
// its NUL). Kernel threads have no executable, and another user's process
// may not show its own; both keep an empty name. A process whose exe link is
// missing (a kernel thread, a zombie, a process that just ended, or a zombie
// leader whose threads live on) comes after all the others: telling the
// last kind apart costs a look at its threads, which a lookup that finds its
// owner among the named processes never pays.
//
// A pid that owned a socket in the last table read is named only while it
// is still the process that did (the same start time): one that ended and
// whose pid went to another process has no name, so that its port is
// refused as <unknown>, never passed as the newcomer's.
BOOL readNext(ProcessSnapshot* snapshot, PROCESSENTRY32* entry) {
    uint32_t pid;
    bool listed = false;
    while (!listed && nextListedProcess(snapshot, &pid)) {
        fillEntry(pid, entry);
        char path[sizeof "4294967295/exe"];
        std::memcpy(path + formatPid(pid, path), "/exe", sizeof "/exe");
        int error = nameFromLink(snapshot->proc, path, entry->szExeFile, sizeof entry->szExeFile);
        if (error != ENOENT || !postpone(snapshot, pid)) {
            if (error == ENOENT) {
                nameFromThreads(snapshot->proc, pid, entry->szExeFile, sizeof entry->szExeFile);
            }
            listed = true;
        }
    }
    if (!listed) {
        if (snapshot->failed || snapshot->postponedNext >= snapshot->postponedCount) return FALSE;
        pid = snapshot->postponed[snapshot->postponedNext++];
        fillEntry(pid, entry);
        nameFromThreads(snapshot->proc, pid, entry->szExeFile, sizeof entry->szExeFile);
    }
    uint64_t ownerStart;
    if (entry->szExeFile[0] != '\0' && ownerStartTime(pid, &ownerStart) &&
        !stillTheOwner(snapshot->proc, pid, ownerStart)) {
        entry->szExeFile[0] = '\0';
    }
    return TRUE;
}

ProcessSnapshot* snapshotOf(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    return static_cast<ProcessSnapshot*>(handle);
}

void startOver(ProcessSnapshot* snapshot) {
    snapshot->filled = 0;
    snapshot->next = 0;
    snapshot->listed = false;
    snapshot->failed = false;
    snapshot->postponedCount = 0;
    snapshot->postponedNext = 0;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    if ((flags & TH32CS_SNAPPROCESS) == 0) return INVALID_HANDLE_VALUE;
    auto* snapshot = static_cast<ProcessSnapshot*>(std::malloc(sizeof(ProcessSnapshot)));
    if (snapshot == nullptr) return INVALID_HANDLE_VALUE;
    snapshot->proc = openProc();
    if (snapshot->proc < 0) {
        std::free(snapshot);
        return INVALID_HANDLE_VALUE;
    }
    snapshot->postponed = nullptr;
    snapshot->postponedCapacity = 0;
    startOver(snapshot);
    return snapshot;
}

BOOL Process32First(HANDLE handle, PROCESSENTRY32* entry) {
    ProcessSnapshot* snapshot = snapshotOf(handle);
    if (snapshot == nullptr || !validEntry(entry)) return FALSE;
    startOver(snapshot);
    if (lseek(snapshot->proc, 0, SEEK_SET) != 0) {
        snapshot->listed = true;
        snapshot->failed = true;
    }
    return readNext(snapshot, entry);
}

BOOL Process32Next(HANDLE handle, PROCESSENTRY32* entry) {
    ProcessSnapshot* snapshot = snapshotOf(handle);
    if (snapshot == nullptr || !validEntry(entry)) return FALSE;
    return readNext(snapshot, entry);
}

BOOL CloseHandle(HANDLE handle) {
    ProcessSnapshot* snapshot = snapshotOf(handle);
    if (snapshot == nullptr) return FALSE;
    close(snapshot->proc);
    std::free(snapshot->postponed);
    std::free(snapshot);
    return TRUE;
}
