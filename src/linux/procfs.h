#ifndef PORTCHECK_LINUX_PROCFS_H
#define PORTCHECK_LINUX_PROCFS_H

// Reading /proc: its directories, entry by entry, and the names it uses.

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace linux_platform {

// /proc itself, opened as a directory; -1 when it cannot be.
int openProc();

// Decimal text of a pid into out (at least 11 bytes); returns its length.
size_t formatPid(uint32_t pid, char* out);

// A name made only of digits, as /proc names processes, gives its number.
bool parsePid(const char* name, uint32_t* pid);

// The largest record getdents64 can return: a 255-byte name, its NUL and
// the header, rounded up to 8 bytes.
constexpr size_t kLargestEntry = (offsetof(dirent64, d_name) + 256 + 7) / 8 * 8;

// Calls visit(name) for each entry of an open /proc directory. Entries that
// vanish while the directory is read simply do not show up.
template <typename Visit>
void forEachEntry(int directory, char* buffer, size_t bufferSize, Visit visit) {
    for (;;) {
        ssize_t got = getdents64(directory, buffer, bufferSize);
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
            auto* entry = reinterpret_cast<dirent64*>(buffer + at);
            at += entry->d_reclen;
            visit(entry->d_name);
        }
        // procfs fills the buffer until the next entry does not fit, so a
        // read that left room for any entry was the last one. Stopping here
        // saves the call that would return 0: one per process walked.
        if (static_cast<size_t>(got) + kLargestEntry <= bufferSize) return;
    }
}

}  // namespace linux_platform

#endif
