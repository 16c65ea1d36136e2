#ifndef PORTCHECK_LINUX_PROCFS_H
#define PORTCHECK_LINUX_PROCFS_H

// Reading /proc: its paths, its directories entry by entry, its files line
// by line, its small files, and the one rule for what a failed read there
// says.

#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "linux/error_codes.h"

namespace linux_platform {

// What the errno of an open, read or readlink under /proc/<pid> says: the
// process has ended (ENOENT, ESRCH), it is not ours to look into (EACCES,
// EPERM), or the reader itself failed (anything else: most often a shortage
// of descriptors or memory, which must never pass for an ended process).
enum ProcAnswer { kProcessEnded, kProcessHidden, kProcReadFailed };
ProcAnswer procAnswerOf(int error);

// A path below /proc, built a part at a time: "1234", "1234/task/1240/fd".
struct ProcPath {
    char text[64];
    size_t length;
};
ProcPath procPathOf(uint32_t pid);
ProcPath procPathOf(const char* first);
void addPart(ProcPath* path, const char* part);
void addNumber(ProcPath* path, uint32_t number);

// /proc itself, opened as a directory; -1 with the failure noted when it
// cannot be (no /proc is kReadFailed, whatever the errno).
int openProc(ReadFailure* failure);

// The descriptor of path under at (O_DIRECTORY when directory), or -1: then
// *answer (when given) says why, and a kProcReadFailed is noted in failure
// under step.
int openUnder(int at, const char* path, bool directory, const char* step, ReadFailure* failure,
              ProcAnswer* answer = nullptr);

// read() retried on EINTR.
ssize_t readRetrying(int fd, void* buffer, size_t size);

// The start time of the process whose stat file is path under at (a
// /proc/<pid> or /proc/<pid>/task folder opened as a directory, which stays
// that process's even when its pid is given to another). False when it has
// ended, is hidden, or the file does not read as one; a failure of the
// reader is noted.
bool readStartTime(int at, const char* path, uint64_t* start, ReadFailure* failure);

// The number after label ("PPid:", "FDSize:") in the status file of
// process or thread id, under at (/proc, or a process's task folder).
// False when it has ended, is hidden, or the file cannot be read or has no
// such field: the callers take that as not knowing, never as a failure.
bool readStatusField(int at, uint32_t id, const char* label, uint32_t* value);

// Room for the entries one getdents64 hands back, aligned for the
// dirent64 records the kernel writes into it.
template <size_t Size>
struct DirentBuffer {
    alignas(dirent64) char bytes[Size];
};

// Calls visit(name) for each entry of an open /proc directory, read until
// getdents64 says there is nothing left. Returns 0 once the directory has
// been read to its end, or when its process ended while it was read (its
// entries are then gone with it); otherwise the errno of the failed read.
// Entries that vanish while the directory is read simply do not show up.
template <size_t Size, typename Visit>
int forEachEntry(int directory, DirentBuffer<Size>& buffer, Visit visit) {
    for (;;) {
        ssize_t got = getdents64(directory, buffer.bytes, Size);
        if (got == 0) return 0;
        if (got < 0) {
            if (errno == EINTR) continue;
            return procAnswerOf(errno) == kProcessEnded ? 0 : errno;
        }
        // A read that leaves room in the buffer is not the last one: with a
        // signal pending (a stop and continue, a freezer, a tracer) the
        // kernel hands back what it has so far and the rest comes next time.
        for (ssize_t at = 0; at < got;) {
            // Each record starts at a multiple of 8 that the kernel chose,
            // within a buffer aligned for the record.
            const void* record = buffer.bytes + at;
            const auto* entry = static_cast<const dirent64*>(record);
            at += entry->d_reclen;
            visit(entry->d_name);
        }
    }
}

// Calls visit(line, length) for each line of the open file fd, without its
// '\n', read 4096 bytes at a time. A line longer than that is no line any
// caller looks for and is skipped whole; a last line without its '\n' is
// not given. Returns 0 at the end of the file, or the errno of the failed
// read.
template <typename Visit>
int forEachLine(int fd, Visit visit) {
    char buffer[4096];
    size_t held = 0;
    bool skipping = false;
    for (;;) {
        ssize_t got = readRetrying(fd, buffer + held, sizeof buffer - held);
        if (got < 0) return errno;
        if (got == 0) return 0;
        held += static_cast<size_t>(got);
        size_t lineStart = 0;
        for (size_t i = 0; i < held; ++i) {
            if (buffer[i] != '\n') continue;
            if (!skipping) visit(buffer + lineStart, i - lineStart);
            skipping = false;
            lineStart = i + 1;
        }
        if (lineStart == 0 && held == sizeof buffer) {
            skipping = true;
            held = 0;
        } else {
            std::memmove(buffer, buffer + lineStart, held - lineStart);
            held -= lineStart;
        }
    }
}

}  // namespace linux_platform

#endif
