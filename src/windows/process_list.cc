// The process list as the scan reads it on Windows: Tool Help's 16-bit
// records, each name converted exactly to UTF-8. The 8-bit records would
// carry names through the ANSI code page with best-fit mapping, where
// ｎｇｉｎｘ.exe becomes nginx.exe and any two names outside the code page
// become the same string of question marks.

#include <cstring>

#include "win_api.h"
#include "utf8.h"

namespace {

// Copies what the scan reads from wide into entry. A name that cannot be
// converted exactly is left empty: the process then has no name and any
// port it holds in a range refuses.
void takeEntry(const PROCESSENTRY32W& wide, Utf8ProcessEntry* entry) {
    entry->th32ProcessID = wide.th32ProcessID;
    wideToUtf8(wide.szExeFile, entry->szExeFile, sizeof entry->szExeFile);
}

BOOL readEntry(HANDLE snapshot, Utf8ProcessEntry* entry, bool first) {
    if (entry->dwSize != sizeof *entry) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    PROCESSENTRY32W wide;
    std::memset(&wide, 0, sizeof wide);
    wide.dwSize = sizeof wide;
    BOOL found = first ? Process32FirstW(snapshot, &wide) : Process32NextW(snapshot, &wide);
    if (found) takeEntry(wide, entry);
    return found;
}

}  // namespace

BOOL utf8Process32First(HANDLE snapshot, Utf8ProcessEntry* entry) {
    return readEntry(snapshot, entry, true);
}

BOOL utf8Process32Next(HANDLE snapshot, Utf8ProcessEntry* entry) {
    return readEntry(snapshot, entry, false);
}
