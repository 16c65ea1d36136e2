// The command line from arbitrary arguments: each NUL-separated piece of the
// input is one argument after the program name. The endpoints come from the
// scripted platform and holds one listener at the HTTP base port, owned by
// "holder"; the printed lines go to /dev/null.
//
// Checked against references written independently of the code:
// - convertNumber of every argument equals strtoll's value held to the
//   32-bit signed range and cut to 16 bits;
// - fewer than five arguments: -1 and no walk of the endpoints;
// - overlapping blocks: 1/2/3 as the first overlapping pair, no walk;
// - otherwise the endpoints are walked once and the holder refuses with 20
//   unless it is allowed or the blocks are empty; the bind probe, every
//   port of which binds, runs only when nothing was refused.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "fake_platform.h"
#include "fuzz_check.h"

namespace {

uint16_t referenceNumber(const char* text) {
    long long value = std::strtoll(text, nullptr, 10);  // saturates at the 64-bit limits
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(value)));
}

// base .. base + count - 1, as 32-bit unsigned numbers: 0 and 0 wrap to the
// whole 32-bit range.
struct Block {
    int64_t first, last;
};

Block blockOf(uint16_t base, uint16_t count) {
    int64_t last = int64_t{base} + count - 1;
    if (last < 0) last += int64_t{1} << 32;
    return {base, last};
}

bool overlap(const Block& a, const Block& b) {
    return !(a.first > b.last || a.last < b.first);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> pieces(size > 0 ? 1 : 0);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            pieces.emplace_back();
        } else {
            pieces.back() += static_cast<char>(data[i]);
        }
    }
    if (pieces.size() > 64) return 0;
    std::vector<const char*> argv = {"portcheck"};
    for (const std::string& piece : pieces) argv.push_back(piece.c_str());
    const int argc = static_cast<int>(argv.size());

    for (int i = 1; i < argc; ++i) FUZZ_CHECK(convertNumber(argv[i]) == referenceNumber(argv[i]));

    resetFakePlatform();
    FakePlatform& fake = fakePlatform();
    uint16_t httpBase = argc > 2 ? referenceNumber(argv[2]) : 0;
    fake.endpoints = {{httpBase, {{7}}}};
    fake.names = {{7, "holder"}};

    int status = runCommandLine(argc, argv.data());
    std::fflush(stdout);

    if (argc < 6) {
        FUZZ_CHECK(status == -1);
        FUZZ_CHECK(fake.walks.empty());
        return 0;
    }
    uint16_t count = referenceNumber(argv[4]);
    Block zel = blockOf(referenceNumber(argv[1]), count);
    Block http = blockOf(httpBase, count);
    Block https = blockOf(referenceNumber(argv[3]), count);
    int expected = overlap(zel, http) ? 1 : overlap(zel, https) ? 2 : overlap(http, https) ? 3 : 0;
    if (expected != 0) {
        FUZZ_CHECK(status == expected);
        FUZZ_CHECK(fake.walks.empty());
        return 0;
    }

    bool allowed = false;
    for (int i = 5; i < argc; ++i) allowed = allowed || std::strcmp(argv[i], "holder") == 0;
    // Disjoint blocks of at least one port each hold the base port only in
    // the HTTP block; empty blocks (count 0) hold nothing.
    int refused = count > 0 && !allowed ? 20 : 0;
    FUZZ_CHECK(status == refused);
    FUZZ_CHECK(fake.walks.size() == 1);
    // Every port of the blocks binds here, so the probe runs once the walk
    // passes, and is always ended.
    FUZZ_CHECK(fake.probeStarts == (refused == 0 ? 1 : 0));
    FUZZ_CHECK(fake.probeStops == fake.probeStarts);
    resetFakePlatform();
    return 0;
}
