// nameOwner on Windows: the owner's executable file name from a fresh Tool
// Help snapshot of the process list, one snapshot per lookup, closed before
// it returns. The records are the 16-bit ones, each name converted exactly
// to UTF-8 (process_list.cc, mapped onto Process32First and Process32Next
// by win_api.h).

#include <cstring>

#include "platform.h"
#include "win_api.h"

void nameOwner(const EndpointOwner& owner, char (&name)[kProcessNameSize]) {
    PROCESSENTRY32 entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    name[0] = '\0';

    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;

    // The first entry with the pid names it: a pid is listed once.
    if (Process32First(snapshot, &entry)) {
        do {
            if (entry.th32ProcessID == owner.pid) {
                // The platform terminates the name; its last byte is forced
                // anyway. On Windows szExeFile is as long as name; the
                // look-alike 8-bit record on Linux is shorter.
                static_assert(sizeof entry.szExeFile <= kProcessNameSize, "name fits");
                constexpr size_t kLast = sizeof entry.szExeFile - 1;
                std::memcpy(name, entry.szExeFile, kLast);
                name[kLast] = '\0';
                break;
            }
        } while (Process32Next(snapshot, &entry));
    }
    CloseHandle(snapshot);
}
