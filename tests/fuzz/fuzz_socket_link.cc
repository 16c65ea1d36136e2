// The text of a /proc/<pid>/fd link, as any bytes: only "socket:[N]" with N
// a decimal number that fits in 32 bits gives an inode, and then exactly N;
// anything else is refused and leaves the inode as it was.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "linux/proc_text.h"

namespace {

bool referenceLink(const std::string& text, uint32_t* inode) {
    const std::string prefix = "socket:[";
    if (text.size() < prefix.size() + 2 || text.compare(0, prefix.size(), prefix) != 0 ||
        text.back() != ']') {
        return false;
    }
    std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
    std::string significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    if (significant.size() > 10) return false;
    unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
    if (value > 0xFFFFFFFFull) return false;
    *inode = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const uint32_t kUntouched = 0xA5A5A5A5u;
    uint32_t inode = kUntouched;
    uint32_t expected = kUntouched;
    bool accepted = linux_platform::parseSocketLink(text, size, &inode);
    bool expectedAccepted = referenceLink(std::string(text, size), &expected);
    FUZZ_CHECK(accepted == expectedAccepted);
    FUZZ_CHECK(inode == expected);
    return 0;
}
