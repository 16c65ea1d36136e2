#ifndef PORTCHECK_LINUX_PROCFS_H
#define PORTCHECK_LINUX_PROCFS_H

// Reading /proc: its directories, entry by entry, and the names it uses.

#include <dirent.h>
#include <errno.h>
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

// What the errno of an open, read or readlink under /proc/<pid> says about
// the process: it has ended (ENOENT, ESRCH), or it is not ours to look into
// (EACCES, EPERM). Any other errno is a failure of the reader itself.
bool processHasEnded(int error);
bool processIsHidden(int error);

// The start time of the process whose stat file is path under at (a
// /proc/<pid> or /proc/<pid>/task folder opened as a directory, which stays
// that process's even when its pid is given to another); false when it has
// ended or the file cannot be read.
bool readStartTime(int at, const char* path, uint64_t* start);

// Calls visit(name) for each entry of an open /proc directory, read until
// getdents64 says there is nothing left. Returns 0 once the directory has
// been read to its end, or when its process ended while it was read (its
// entries are then gone with it); otherwise the errno of the failed read.
// Entries that vanish while the directory is read simply do not show up.
template <typename Visit>
int forEachEntry(int directory, char* buffer, size_t bufferSize, Visit visit) {
    for (;;) {
        ssize_t got = getdents64(directory, buffer, bufferSize);
        if (got == 0) return 0;
        if (got < 0) {
            if (errno == EINTR) continue;
            return processHasEnded(errno) ? 0 : errno;
        }
        // A read that leaves room in the buffer is not the last one: with a
        // signal pending (a stop and continue, a freezer, a tracer) the
        // kernel hands back what it has so far and the rest comes next time.
        for (ssize_t at = 0; at < got;) {
            auto* entry = reinterpret_cast<dirent64*>(buffer + at);
            at += entry->d_reclen;
            visit(entry->d_name);
        }
    }
}

}  // namespace linux_platform

#endif
