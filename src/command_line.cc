#include "command_line.h"

#include <cstdio>

#include "port_range.h"
#include "port_scan.h"

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// first = base, last = base + count - 1 in 32-bit unsigned arithmetic: a
// count of 0 makes an empty range, and with a base of 0 last wraps to
// 4294967295.
PortRange blockOf(uint16_t base, uint16_t count) {
    return PortRange(base, static_cast<uint32_t>(base) + count - 1u);
}

int printResult(uint16_t result) {
    std::printf("Result: %d\n", static_cast<int>(result));
    return result;
}

}  // namespace

uint16_t convertNumber(const char* text) {
    const int64_t kMax = 2147483647;
    const int64_t kMin = -2147483648LL;

    while (isBlank(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = (*text++ == '-');

    // Accumulated as a magnitude that stops growing one past the limit, so
    // any number of digits is safe.
    int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (magnitude <= kMax + 1) magnitude = magnitude * 10 + (*text - '0');
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value > kMax) value = kMax;
    if (value < kMin) value = kMin;
    return static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu);
}

int runCommandLine(int argc, const char* const* argv) {
    if (argc < 6) {
        // An empty argument vector is possible through exec; never hand
        // printf a null pointer.
        const char* invokedAs = (argc > 0 && argv[0] != nullptr) ? argv[0] : "portcheck";
        std::printf("Usage: %s zel+Port httpPort httpsPort numberOfInstances allowedProgram1 "
                    "allowedProgram2 ...\n\n",
                    invokedAs);
        std::printf("\t the allowedProgram is the file name of the exe, e.g. kq_plom.exe\n ");
        return -1;
    }

    uint16_t zelPort = convertNumber(argv[1]);
    uint16_t httpPort = convertNumber(argv[2]);
    uint16_t httpsPort = convertNumber(argv[3]);
    uint16_t numberOfInstances = convertNumber(argv[4]);

    PortRange zelRange = blockOf(zelPort, numberOfInstances);
    PortRange httpRange = blockOf(httpPort, numberOfInstances);
    PortRange httpsRange = blockOf(httpsPort, numberOfInstances);

    int overlap = checkRangeOverlap(zelRange, httpRange, httpsRange);
    if (overlap != 0) return overlap;

    // The full count: a Linux command line can carry more than 65535 names.
    uint32_t allowedCount = static_cast<uint32_t>(argc - 5);
    return printResult(checkPorts(zelRange, httpRange, httpsRange, argv + 5, allowedCount));
}

int runOutOfMemory() {
    printFailure(PlatformFailure{"", kOutOfMemory});
    return printResult(kCheckFailed);
}
