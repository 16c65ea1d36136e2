// The target of a /proc/<pid>/exe link, as any bytes, into a name buffer of
// a size the input picks (the process list's own is 260), with the file
// gone or not as the input picks. libFuzzer hands the input
// in a block of exactly its size and the name buffer is exactly nameSize, so
// AddressSanitizer sees a byte read or written past either.
//
// Checked against a reference: the name is the last path component, less one
// trailing " (deleted)" when the file is gone, with each byte 0x01-0x1F and
// 0x7F shown as '?', NUL-terminated, shorter than the buffer, without a '/'
// or a control byte; a name that does not fit gives 0 and an empty buffer; a
// buffer of size 0 is not touched.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "linux/proc_text.h"

namespace {

const size_t kSizes[] = {0, 1, 2, 11, 255, 256, 257, 260, 4096};
constexpr size_t kSizeCount = sizeof kSizes / sizeof kSizes[0];

bool isControl(unsigned char c) {
    return (c >= 0x01 && c <= 0x1F) || c == 0x7F;
}

std::string referenceName(std::string target, bool gone) {
    const std::string deleted = " (deleted)";
    if (gone && target.size() >= deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
        target.resize(target.size() - deleted.size());
    }
    size_t slash = target.rfind('/');
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    for (char& c : name) {
        if (isControl(static_cast<unsigned char>(c))) c = '?';
    }
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the buffer size and, in its top bit, whether the
    // file is gone.
    const size_t nameSize = kSizes[(data[0] & 0x7F) % kSizeCount];
    const bool gone = (data[0] & 0x80) != 0;
    const char* target = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    char* name = static_cast<char*>(std::malloc(nameSize ? nameSize : 1));
    std::memset(name, 'x', nameSize ? nameSize : 1);
    size_t got = linux_platform::exeFileName(target, length, gone, name, nameSize);

    if (nameSize == 0) {
        FUZZ_CHECK(got == 0 && name[0] == 'x');
    } else {
        std::string expected = referenceName(std::string(target, length), gone);
        if (expected.size() >= nameSize) expected.clear();
        FUZZ_CHECK(got == expected.size());
        FUZZ_CHECK(got < nameSize && name[got] == '\0');
        FUZZ_CHECK(std::memcmp(name, expected.data(), got) == 0);
        FUZZ_CHECK(std::memchr(name, '/', got) == nullptr);
        for (size_t i = 0; i < got; ++i) FUZZ_CHECK(!isControl(static_cast<unsigned char>(name[i])));
    }
    std::free(name);
    return 0;
}
