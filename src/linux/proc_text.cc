// The small parsers of /proc's text.

#include "linux/proc_text.h"

#include <cstring>

namespace linux_platform {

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

namespace {

// The decimal number of text[0..length) into *value; false when it is empty,
// holds anything but digits, or does not fit in 32 bits.
bool parseNumber(const char* text, size_t length, uint32_t* value) {
    if (length == 0) return false;
    uint64_t number = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        number = number * 10 + static_cast<uint64_t>(text[i] - '0');
        if (number > 0xFFFFFFFFu) return false;
    }
    *value = static_cast<uint32_t>(number);
    return true;
}

}  // namespace

bool parsePid(const char* name, uint32_t* pid) {
    return parseNumber(name, std::strlen(name), pid);
}

bool parseSocketLink(const char* text, size_t length, uint32_t* inode) {
    static const char kPrefix[] = "socket:[";
    const size_t prefixLength = sizeof kPrefix - 1;
    if (length < prefixLength + 2 || std::memcmp(text, kPrefix, prefixLength) != 0) return false;
    if (text[length - 1] != ']') return false;
    return parseNumber(text + prefixLength, length - prefixLength - 1, inode);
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

namespace {

size_t withoutLineEnd(const char* line, size_t length) {
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == ' ')) --length;
    return length;
}

}  // namespace

bool parseRingFileLine(const char* line, size_t length, uint32_t* inode) {
    size_t at = 0;
    while (at < length && line[at] == ' ') ++at;
    size_t digits = at;
    while (at < length && line[at] >= '0' && line[at] <= '9') ++at;
    if (at == digits || length - at < 2 || line[at] != ':' || line[at + 1] != ' ') return false;
    at += 2;
    length = withoutLineEnd(line, length);
    return length > at && parseSocketLink(line + at, length - at, inode);
}

bool ringFileIsTcpByName(const char* line, size_t length) {
    size_t at = 0;
    while (at < length && line[at] == ' ') ++at;
    size_t digits = at;
    while (at < length && line[at] >= '0' && line[at] <= '9') ++at;
    if (at == digits || length - at < 2 || line[at] != ':' || line[at + 1] != ' ') return false;
    at += 2;
    length = withoutLineEnd(line, length);
    static const char* const kNames[] = {"TCP", "TCPv6", "MPTCP", "MPTCPv6"};
    for (const char* name : kNames) {
        size_t nameLength = std::strlen(name);
        if (length >= at && length - at == nameLength && std::memcmp(line + at, name, nameLength) == 0) return true;
    }
    return false;
}

bool parseRingFileCount(const char* line, size_t length, uint32_t* count) {
    static const char kLabel[] = "UserFiles:";
    const size_t labelLength = sizeof kLabel - 1;
    if (length < labelLength || std::memcmp(line, kLabel, labelLength) != 0) return false;
    size_t at = labelLength;
    while (at < length && (line[at] == '\t' || line[at] == ' ')) ++at;
    length = withoutLineEnd(line, length);
    return length > at && parseNumber(line + at, length - at, count);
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
