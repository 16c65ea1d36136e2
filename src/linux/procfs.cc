// /proc's paths, directories and small files.

#include "linux/procfs.h"

#include <fcntl.h>

#include <cstring>

#include "linux/owned.h"
#include "linux/proc_text.h"

namespace linux_platform {

ProcAnswer procAnswerOf(int error) {
    switch (error) {
        case ENOENT:
        case ESRCH: return kProcessEnded;
        case EACCES:
        case EPERM: return kProcessHidden;
        default: return kProcReadFailed;
    }
}

ProcPath procPathOf(uint32_t pid) {
    ProcPath path;
    path.length = formatPid(pid, path.text);
    return path;
}

ProcPath procPathOf(const char* first) {
    ProcPath path;
    path.length = 0;
    path.text[0] = '\0';
    addPart(&path, first);
    return path;
}

void addPart(ProcPath* path, const char* part) {
    size_t length = std::strlen(part);
    // The longest path made is "<pid>/task/<tid>/fdinfo/<fd>", far below 64.
    if (path->length + 1 + length >= sizeof path->text) return;
    if (path->length != 0) path->text[path->length++] = '/';
    std::memcpy(path->text + path->length, part, length + 1);
    path->length += length;
}

void addNumber(ProcPath* path, uint32_t number) {
    char digits[11];
    formatPid(number, digits);
    addPart(path, digits);
}

int openProc(ReadFailure* failure) {
    int proc;
    do {
        proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (proc < 0 && errno == EINTR);
    if (proc >= 0) return proc;
    // Without /proc no owner can be found; only a shortage of descriptors
    // or memory says more than that.
    int error = errno;
    uint32_t code = tableErrorOf(error);
    if (code != kTooManyOpenFiles && code != kNotEnoughMemory) code = kReadFailed;
    failWithCode(failure, code, "open /proc", error);
    return -1;
}

int openUnder(int at, const char* path, bool directory, const char* step, ReadFailure* failure,
              ProcAnswer* answer) {
    int flags = O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
    int fd;
    do {
        fd = openat(at, path, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    ProcAnswer said = procAnswerOf(errno);
    if (said == kProcReadFailed) failWithErrno(failure, errno, step);
    if (answer != nullptr) *answer = said;
    return -1;
}

ssize_t readRetrying(int fd, void* buffer, size_t size) {
    ssize_t got;
    do {
        got = read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

bool readStartTime(int at, const char* path, uint64_t* start, ReadFailure* failure) {
    OwnedFd stat(openUnder(at, path, false, "open a process's stat", failure));
    if (!stat.valid()) return false;
    char text[1024];
    ssize_t got = readRetrying(stat.get(), text, sizeof text);
    if (got < 0 && procAnswerOf(errno) == kProcReadFailed) {
        failWithErrno(failure, errno, "read a process's stat");
    }
    return got > 0 && parseStartTime(text, static_cast<size_t>(got), start);
}

bool readStatusField(int at, uint32_t id, const char* label, uint32_t* value) {
    ProcPath path = procPathOf(id);
    addPart(&path, "status");
    ReadFailure ignored{0, 0, nullptr};
    OwnedFd status(openUnder(at, path.text, false, "open a status file", &ignored));
    if (!status.valid()) return false;
    char text[4096];
    ssize_t got = readRetrying(status.get(), text, sizeof text);
    return got > 0 && parseStatusField(text, static_cast<size_t>(got), label, value);
}

}  // namespace linux_platform
