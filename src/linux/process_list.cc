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
    bool ended;     // the directory is done, or a read of it failed
    alignas(dirent64) char entries[kDirectoryBufferSize];
};

// The pid of the next process in the directory; false at its end. Reads on
// until getdents64 returns 0: a short read does not mean the end (with a
// signal pending the kernel returns short reads while entries remain). A read
// that fails ends the list there.
bool nextProcess(ProcessSnapshot* snapshot, uint32_t* pid) {
    for (;;) {
        if (snapshot->next >= snapshot->filled) {
            if (snapshot->ended) return false;
            ssize_t got = getdents64(snapshot->proc, snapshot->entries, sizeof snapshot->entries);
            if (got <= 0) {
                snapshot->ended = true;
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
// a zombie leader without an executable of its own; any of its live threads
// still shows the process's.
void nameFromThreads(int proc, uint32_t pid, char* name, size_t nameSize) {
    char path[sizeof "4294967295/task/4294967295/exe"];
    size_t pidLength = formatPid(pid, path);
    std::memcpy(path + pidLength, "/task", sizeof "/task");
    int tasks = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) return;
    alignas(dirent64) char entries[1024];
    bool named = false;
    while (!named) {
        ssize_t got = getdents64(tasks, entries, sizeof entries);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got && !named;) {
            auto* entry = reinterpret_cast<dirent64*>(entries + at);
            at += entry->d_reclen;
            uint32_t tid;
            if (!parsePid(entry->d_name, &tid) || tid == pid) continue;
            size_t length = pidLength + sizeof "/task/" - 1;
            length += formatPid(tid, path + length);
            std::memcpy(path + length, "/exe", sizeof "/exe");
            named = nameFromLink(proc, path, name, nameSize) == 0;
        }
    }
    close(tasks);
}

// Kernel threads have no executable, and another user's process may not
// show its own; both leave the name empty.
void nameProcess(int proc, uint32_t pid, char* name, size_t nameSize) {
    name[0] = '\0';
    char path[sizeof "4294967295/task"];
    size_t length = formatPid(pid, path);
    std::memcpy(path + length, "/exe", sizeof "/exe");
    if (nameFromLink(proc, path, name, nameSize) != ENOENT) return;
    // No executable: a kernel thread, a process that is gone or a zombie, or
    // a zombie leader with live threads. Only the last has more than one
    // thread, and the task directory's link count is 2 plus its threads.
    std::memcpy(path + length, "/task", sizeof "/task");
    struct stat tasks;
    if (fstatat(proc, path, &tasks, 0) != 0 || tasks.st_nlink <= 3) return;
    nameFromThreads(proc, pid, name, nameSize);
}

bool validEntry(PROCESSENTRY32* entry) {
    return entry != nullptr && entry->dwSize >= sizeof(PROCESSENTRY32);
}

BOOL readNext(ProcessSnapshot* snapshot, PROCESSENTRY32* entry) {
    uint32_t pid;
    if (!nextProcess(snapshot, &pid)) return FALSE;
    DWORD size = entry->dwSize;
    std::memset(entry, 0, sizeof(PROCESSENTRY32));
    entry->dwSize = size;
    entry->th32ProcessID = pid;
    // szExeFile holds any Linux file name (at most 255 bytes) with its NUL.
    nameProcess(snapshot->proc, pid, entry->szExeFile, sizeof entry->szExeFile);
    return TRUE;
}

ProcessSnapshot* snapshotOf(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    return static_cast<ProcessSnapshot*>(handle);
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
    snapshot->filled = 0;
    snapshot->next = 0;
    snapshot->ended = false;
    return snapshot;
}

BOOL Process32First(HANDLE handle, PROCESSENTRY32* entry) {
    ProcessSnapshot* snapshot = snapshotOf(handle);
    if (snapshot == nullptr || !validEntry(entry)) return FALSE;
    snapshot->filled = 0;
    snapshot->next = 0;
    snapshot->ended = lseek(snapshot->proc, 0, SEEK_SET) != 0;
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
    std::free(snapshot);
    return TRUE;
}
