// The target of a /proc/<pid>/exe link, as any bytes, into a name buffer of
// a size the input picks (the layer's own is 256). libFuzzer hands the input
// in a block of exactly its size and the name buffer is exactly nameSize, so
// AddressSanitizer sees a byte read or written past either.
//
// Checked against a reference: the name is the last path component less one
// trailing " (deleted)", NUL-terminated, shorter than the buffer, without a
// '/'; a name that does not fit gives 0 and an empty buffer; a buffer of
// size 0 is not touched.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "linux/parsers.h"

namespace {

const size_t kSizes[] = {0, 1, 2, 11, 255, 256, 257, 4096};

std::string referenceName(std::string target) {
    const std::string deleted = " (deleted)";
    if (target.size() >= deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
        target.resize(target.size() - deleted.size());
    }
    size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t nameSize = kSizes[data[0] % (sizeof kSizes / sizeof kSizes[0])];
    const char* target = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    char* name = static_cast<char*>(std::malloc(nameSize ? nameSize : 1));
    std::memset(name, 'x', nameSize ? nameSize : 1);
    size_t got = linux_platform::exeFileName(target, length, true, name, nameSize);

    if (nameSize == 0) {
        FUZZ_CHECK(got == 0 && name[0] == 'x');
    } else {
        std::string expected = referenceName(std::string(target, length));
        if (expected.size() >= nameSize) expected.clear();
        FUZZ_CHECK(got == expected.size());
        FUZZ_CHECK(got < nameSize && name[got] == '\0');
        FUZZ_CHECK(std::memcmp(name, expected.data(), got) == 0);
        FUZZ_CHECK(std::memchr(name, '/', got) == nullptr);
    }
    std::free(name);
    return 0;
}
