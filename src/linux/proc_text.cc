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

// Where the file's name starts in a ring's file line ("    <slot>: <name>"),
// and where the line ends once its line end is cut off.
bool ringFileNameOf(const char* line, size_t* length, size_t* nameAt) {
    size_t at = 0;
    while (at < *length && line[at] == ' ') ++at;
    size_t digits = at;
    while (at < *length && line[at] >= '0' && line[at] <= '9') ++at;
    if (at == digits || *length - at < 2 || line[at] != ':' || line[at + 1] != ' ') return false;
    *nameAt = at + 2;
    *length = withoutLineEnd(line, *length);
    return true;
}

}  // namespace

bool parseRingFileLine(const char* line, size_t length, uint32_t* inode) {
    size_t at;
    if (!ringFileNameOf(line, &length, &at)) return false;
    return length > at && parseSocketLink(line + at, length - at, inode);
}

bool ringFileIsTcpByName(const char* line, size_t length) {
    size_t at;
    if (!ringFileNameOf(line, &length, &at)) return false;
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

bool parseStatusField(const char* text, size_t length, const char* label, uint32_t* value) {
    const size_t labelLength = std::strlen(label);
    for (size_t at = 0; at < length;) {
        size_t end = at;
        while (end < length && text[end] != '\n') ++end;
        if (end - at > labelLength && std::memcmp(text + at, label, labelLength) == 0) {
            size_t number = at + labelLength;
            while (number < end && (text[number] == '\t' || text[number] == ' ')) ++number;
            return parseNumber(text + number, end - number, value);
        }
        at = end + 1;
    }
    return false;
}

namespace {

// The next field of a mountinfo line from *at, separated by spaces.
bool nextField(const char* line, size_t length, size_t* at, const char** field, size_t* size) {
    while (*at < length && line[*at] == ' ') ++*at;
    if (*at >= length) return false;
    *field = line + *at;
    while (*at < length && line[*at] != ' ') ++*at;
    *size = static_cast<size_t>(line + *at - *field);
    return true;
}

bool fieldIs(const char* field, size_t size, const char* text) {
    return size == std::strlen(text) && std::memcmp(field, text, size) == 0;
}

// One option of proc's super options: hidepid as a number or a word.
void readProcOption(const char* option, size_t size, ProcMount* mount) {
    static const struct {
        const char* text;
        uint32_t level;
    } kLevels[] = {{"hidepid=0", 0}, {"hidepid=off", 0},       {"hidepid=1", 1},
                   {"hidepid=noaccess", 1}, {"hidepid=2", 2}, {"hidepid=invisible", 2},
                   {"hidepid=4", 4},        {"hidepid=ptraceable", 4}};
    for (const auto& known : kLevels) {
        if (fieldIs(option, size, known.text)) mount->hidepid = known.level;
    }
    if (size > 4 && std::memcmp(option, "gid=", 4) == 0 &&
        parseNumber(option + 4, size - 4, &mount->gid)) {
        mount->hasGid = true;
    }
    // An unknown value of hidepid hides at least as much as the known ones.
    if (size > 8 && std::memcmp(option, "hidepid=", 8) == 0 && mount->hidepid == 0 &&
        !fieldIs(option, size, "hidepid=0") && !fieldIs(option, size, "hidepid=off")) {
        mount->hidepid = 2;
    }
}

}  // namespace

bool parseProcMount(const char* line, size_t length, ProcMount* mount) {
    length = withoutLineEnd(line, length);
    size_t at = 0;
    const char* field = nullptr;
    size_t size = 0;
    // ID, parent ID, major:minor, root, then the mount point.
    for (int i = 0; i < 5; ++i) {
        if (!nextField(line, length, &at, &field, &size)) return false;
    }
    if (!fieldIs(field, size, "/proc")) return false;
    // The mount's own options and any optional fields, up to the lone "-".
    do {
        if (!nextField(line, length, &at, &field, &size)) return false;
    } while (!fieldIs(field, size, "-"));
    if (!nextField(line, length, &at, &field, &size) || !fieldIs(field, size, "proc")) return false;
    if (!nextField(line, length, &at, &field, &size)) return false;  // the source
    *mount = ProcMount{0, false, 0};
    if (!nextField(line, length, &at, &field, &size)) return true;
    for (size_t start = 0; start < size;) {
        size_t end = start;
        while (end < size && field[end] != ',') ++end;
        readProcOption(field + start, end - start, mount);
        start = end + 1;
    }
    return true;
}

}  // namespace linux_platform
