// /proc's directories and the small parsers of what its links say.

#include "linux/procfs.h"

#include <fcntl.h>

#include <cstring>

#include "linux/parsers.h"

namespace linux_platform {

int openProc() {
    return open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool processHasEnded(int error) {
    return error == ENOENT || error == ESRCH;
}

bool processIsHidden(int error) {
    return error == EACCES || error == EPERM;
}

size_t formatPid(uint32_t pid, char* out) {
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid != 0);
    for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = '\0';
    return n;
}

bool parsePid(const char* name, uint32_t* pid) {
    if (*name == '\0') return false;
    uint64_t value = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') return false;
        value = value * 10 + static_cast<uint64_t>(*name - '0');
        if (value > 0xFFFFFFFFu) return false;
    }
    *pid = static_cast<uint32_t>(value);
    return true;
}

bool parseSocketLink(const char* text, size_t length, uint32_t* inode) {
    static const char kPrefix[] = "socket:[";
    const size_t prefixLength = sizeof kPrefix - 1;
    if (length < prefixLength + 2 || std::memcmp(text, kPrefix, prefixLength) != 0) return false;
    if (text[length - 1] != ']') return false;
    uint64_t value = 0;
    for (size_t i = prefixLength; i + 1 < length; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) return false;
    }
    *inode = static_cast<uint32_t>(value);
    return true;
}

bool parseStartTime(const char* text, size_t length, uint64_t* start) {
    size_t at = length;
    while (at > 0 && text[at - 1] != ')') --at;
    if (at == 0) return false;
    // After ") ": state is field 3, the start time field 22.
    for (int field = 3; field < 22; ++field) {
        while (at < length && text[at] == ' ') ++at;
        while (at < length && text[at] != ' ') ++at;
    }
    while (at < length && text[at] == ' ') ++at;
    uint64_t value = 0;
    size_t digits = 0;
    for (; at < length && text[at] >= '0' && text[at] <= '9' && digits < 20; ++at, ++digits) {
        value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    }
    if (digits == 0 || digits == 20 || (at < length && text[at] != ' ' && text[at] != '\n')) {
        return false;
    }
    *start = value;
    return true;
}

bool readStartTime(int at, const char* path, uint64_t* start) {
    int fd = openat(at, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    ssize_t got;
    do {
        got = read(fd, text, sizeof text);
    } while (got < 0 && errno == EINTR);
    close(fd);
    return got > 0 && parseStartTime(text, static_cast<size_t>(got), start);
}

bool parseRingFileLine(const char* line, size_t length, uint32_t* inode) {
    size_t at = 0;
    while (at < length && line[at] == ' ') ++at;
    size_t digits = at;
    while (at < length && line[at] >= '0' && line[at] <= '9') ++at;
    if (at == digits || length - at < 2 || line[at] != ':' || line[at + 1] != ' ') return false;
    at += 2;
    while (length > at && (line[length - 1] == '\n' || line[length - 1] == ' ')) --length;
    return parseSocketLink(line + at, length - at, inode);
}

bool endsInDeletedMark(const char* target, size_t length) {
    const size_t markLength = sizeof kDeletedMark - 1;
    return length >= markLength &&
           std::memcmp(target + length - markLength, kDeletedMark, markLength) == 0;
}

size_t exeFileName(const char* target, size_t length, bool executableGone, char* name,
                   size_t nameSize) {
    if (nameSize == 0) return 0;
    name[0] = '\0';
    if (executableGone && endsInDeletedMark(target, length)) length -= sizeof kDeletedMark - 1;
    size_t start = length;
    while (start > 0 && target[start - 1] != '/') --start;
    size_t nameLength = length - start;
    if (nameLength >= nameSize) return 0;
    for (size_t i = 0; i < nameLength; ++i) {
        unsigned char c = static_cast<unsigned char>(target[start + i]);
        bool control = (c >= 0x01 && c <= 0x1F) || c == 0x7F;
        name[i] = control ? '?' : static_cast<char>(c);
    }
    name[nameLength] = '\0';
    return nameLength;
}

}  // namespace linux_platform
