// The process list: a Tool Help snapshot made from /proc, each process
// with the file name of its executable.

#include <fcntl.h>

#include <cstdlib>
#include <cstring>

#include "linux/parsers.h"
#include "linux/procfs.h"

using namespace linux_platform;

namespace {

// A snapshot is read once from start to end, and most names are short: it
// keeps pids and names packed, so that it stays a few KiB for hundreds of
// processes and each step of the reader copies a name, not a 256-byte slot.
struct ProcessRecord {
    uint32_t pid;
    uint32_t nameAt;  // offset of the NUL-terminated name in names
};

struct ProcessSnapshot {
    ProcessRecord* processes;
    size_t count;
    size_t capacity;
    char* names;
    size_t namesUsed;
    size_t namesCapacity;
    size_t cursor;
};

constexpr size_t kLongestName = 256;  // a Linux file name is at most 255 bytes

// Room for one more record and one more name of any length.
bool makeRoom(ProcessSnapshot* snapshot) {
    if (snapshot->count == snapshot->capacity) {
        size_t capacity = snapshot->capacity ? snapshot->capacity * 2 : 512;
        void* grown = std::realloc(snapshot->processes, capacity * sizeof(ProcessRecord));
        if (grown == nullptr) return false;
        snapshot->processes = static_cast<ProcessRecord*>(grown);
        snapshot->capacity = capacity;
    }
    if (snapshot->namesCapacity - snapshot->namesUsed < kLongestName) {
        size_t capacity = snapshot->namesCapacity ? snapshot->namesCapacity * 2 : 16 * 1024;
        void* grown = std::realloc(snapshot->names, capacity);
        if (grown == nullptr) return false;
        snapshot->names = static_cast<char*>(grown);
        snapshot->namesCapacity = capacity;
    }
    return true;
}

void freeSnapshot(ProcessSnapshot* snapshot) {
    std::free(snapshot->processes);
    std::free(snapshot->names);
    std::free(snapshot);
}

bool fillEntry(ProcessSnapshot* snapshot, PROCESSENTRY32* entry) {
    if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32)) return false;
    if (snapshot->cursor >= snapshot->count) return false;
    const ProcessRecord& process = snapshot->processes[snapshot->cursor];
    const char* name = snapshot->names + process.nameAt;
    DWORD size = entry->dwSize;
    std::memset(entry, 0, sizeof(PROCESSENTRY32));
    entry->dwSize = size;
    entry->th32ProcessID = process.pid;
    // Names up to 255 bytes fit szExeFile with its NUL.
    std::memcpy(entry->szExeFile, name, std::strlen(name) + 1);
    return true;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    if ((flags & TH32CS_SNAPPROCESS) == 0) return INVALID_HANDLE_VALUE;
    int proc = openProc();
    if (proc < 0) return INVALID_HANDLE_VALUE;

    auto* snapshot = static_cast<ProcessSnapshot*>(std::calloc(1, sizeof(ProcessSnapshot)));
    bool ok = snapshot != nullptr;
    if (ok) {
        char entries[32 * 1024];
        forEachEntry(proc, entries, sizeof entries, [&](const char* name) {
            uint32_t pid;
            if (!ok || !parsePid(name, &pid)) return;
            if (!makeRoom(snapshot)) {
                ok = false;
                return;
            }
            ProcessRecord& process = snapshot->processes[snapshot->count++];
            process.pid = pid;
            process.nameAt = static_cast<uint32_t>(snapshot->namesUsed);
            char* processName = snapshot->names + snapshot->namesUsed;
            processName[0] = '\0';

            // Kernel threads have no executable, and another user's process
            // may not show its own; both leave the name empty.
            char path[20];
            size_t n = formatPid(pid, path);
            std::memcpy(path + n, "/exe", 5);
            char target[4096];
            ssize_t length = readlinkat(proc, path, target, sizeof target);
            size_t nameLength = 0;
            if (length > 0 && static_cast<size_t>(length) < sizeof target) {
                nameLength =
                    exeFileName(target, static_cast<size_t>(length), processName, kLongestName);
            }
            snapshot->namesUsed += nameLength + 1;
        });
    }
    close(proc);
    if (!ok) {
        if (snapshot != nullptr) freeSnapshot(snapshot);
        return INVALID_HANDLE_VALUE;
    }
    return snapshot;
}

BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry) {
    if (snapshot == nullptr || snapshot == INVALID_HANDLE_VALUE) return FALSE;
    auto* processes = static_cast<ProcessSnapshot*>(snapshot);
    processes->cursor = 0;
    return fillEntry(processes, entry) ? TRUE : FALSE;
}

BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry) {
    if (snapshot == nullptr || snapshot == INVALID_HANDLE_VALUE) return FALSE;
    auto* processes = static_cast<ProcessSnapshot*>(snapshot);
    if (processes->cursor < processes->count) ++processes->cursor;
    return fillEntry(processes, entry) ? TRUE : FALSE;
}

BOOL CloseHandle(HANDLE object) {
    if (object == nullptr || object == INVALID_HANDLE_VALUE) return FALSE;
    freeSnapshot(static_cast<ProcessSnapshot*>(object));
    return TRUE;
}
