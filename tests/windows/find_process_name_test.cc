// The Windows adapter's nameOwner (src/windows/process_names.cc) against the
// real Tool Help calls of the machine it runs on (Windows, or Wine): one
// snapshot per lookup, closed before it returns. Prints one line per case
// and exits 0 when every case holds, 1 otherwise.

#include <cstdio>
#include <cstring>

#include "platform.h"
#include "utf8.h"
#include "win_api.h"

namespace {

// The file name part of this exe's own path, as Windows reports it apart
// from Tool Help, in UTF-8: run under a name outside the ANSI code page, it
// shows whether Tool Help's name comes through exactly.
void ownExeName(char (&name)[kProcessNameSize]) {
    wchar_t path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const wchar_t* base = path;
    for (DWORD i = 0; i < length; ++i) {
        if (path[i] == L'\\' || path[i] == L'/') base = path + i + 1;
    }
    if (!wideToUtf8(base, name, sizeof name)) std::snprintf(name, sizeof name, "?");
}

// A process id that a fresh snapshot does not list: one above the highest,
// rounded to the multiple of 4 that process ids are.
DWORD unusedProcessId() {
    DWORD highest = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32 entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    if (Process32First(snapshot, &entry)) {
        do {
            if (entry.th32ProcessID > highest) highest = entry.th32ProcessID;
        } while (Process32Next(snapshot, &entry));
    }
    CloseHandle(snapshot);
    return (highest | 3u) + 1u;
}

// A second live process under a name of its own: cmd.exe, created suspended
// so that it never runs and is ended by us.
bool startSuspendedChild(PROCESS_INFORMATION* child) {
    char commandLine[] = "cmd.exe /c exit";
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    std::memset(child, 0, sizeof *child);
    return CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                          nullptr, nullptr, &startup, child) != 0;
}

void endChild(PROCESS_INFORMATION* child) {
    TerminateProcess(child->hProcess, 0);
    WaitForSingleObject(child->hProcess, 10000);
    CloseHandle(child->hThread);
    CloseHandle(child->hProcess);
}

// The handle value the process would get next. Handle slots are reused, so
// the value stays the same as long as nothing in between keeps a handle open.
HANDLE nextHandleValue() {
    HANDLE probe = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(probe);
    return probe;
}

int failures = 0;

void expect(bool ok, const char* what) {
    if (!ok) ++failures;
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
}

void expectName(const char* what, DWORD processId, const char* expected) {
    char name[kProcessNameSize];
    // Garbage in the buffer: a lookup that finds nothing must still empty it.
    std::memset(name, 'x', sizeof name);
    nameOwner(EndpointOwner{processId, 0, nullptr}, name);
    char line[2 * kProcessNameSize + 100];
    std::snprintf(line, sizeof line, "%s: pid %lu -> '%s' (expected '%s')", what,
                  static_cast<unsigned long>(processId), name, expected);
    expect(std::strcmp(name, expected) == 0, line);
}

}  // namespace

int main() {
    char ownName[kProcessNameSize];
    ownExeName(ownName);
    expectName("this process", GetCurrentProcessId(), ownName);

    PROCESS_INFORMATION child;
    if (startSuspendedChild(&child)) {
        expectName("suspended child", child.dwProcessId, "cmd.exe");
        endChild(&child);
    } else {
        expect(false, "start cmd.exe suspended");
    }

    expectName("no such process", unusedProcessId(), "");

    // Every lookup takes a snapshot; none may stay open.
    HANDLE before = nextHandleValue();
    char name[kProcessNameSize];
    for (int i = 0; i < 200; ++i) nameOwner(EndpointOwner{GetCurrentProcessId(), 0, nullptr}, name);
    HANDLE after = nextHandleValue();
    char line[100];
    std::snprintf(line, sizeof line, "200 lookups leave no handle open: next handle %p before, %p after",
                  before, after);
    expect(before != nullptr && after == before, line);

    std::printf("%s\n", failures == 0 ? "all cases passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}
