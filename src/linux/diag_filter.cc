// The bytecode of the port filter. The kernel runs it over each socket: an
// operation whose test holds goes on by its yes offset, else by its no
// offset; the socket is taken when the run ends exactly at the end of the
// program, and left out when it jumps past it. The kernel's audit of a
// program follows the yes offsets from the start, and every no offset must
// land on an operation that walk reaches, so a test that fails may only skip
// ahead to the start of an alternative or past the end.

#include "linux/diag_filter.h"

#include <linux/inet_diag.h>

#include <cstring>
#include <initializer_list>

namespace linux_platform {

namespace {

void putOperation(unsigned char* at, uint8_t code, uint8_t yes, uint16_t no) {
    inet_diag_bc_op op;
    op.code = code;
    op.yes = yes;
    op.no = no;
    std::memcpy(at, &op, sizeof op);
}

// One block as a test on the local port: first <= port, then port <= last,
// each an operation followed by one that holds the port. It ends by falling
// through (taken) or by jumping 4 bytes past its end (not taken).
constexpr size_t kRangeBytes = 16;
void putRange(unsigned char* at, uint16_t first, uint16_t last) {
    putOperation(at, INET_DIAG_BC_S_GE, 8, kRangeBytes + 4);
    putOperation(at + 4, 0, 0, first);
    putOperation(at + 8, INET_DIAG_BC_S_LE, 8, 8 + 4);
    putOperation(at + 12, 0, 0, last);
}

}  // namespace

size_t blockFilter(const PortBlocks& blocks, unsigned char* out) {
    uint16_t firsts[3], lasts[3];
    size_t count = 0;
    for (const PortRange* range : {&blocks.zel, &blocks.http, &blocks.https}) {
        if (range->first > range->last || range->first > 65535) continue;
        firsts[count] = static_cast<uint16_t>(range->first);
        lasts[count] = static_cast<uint16_t>(range->last > 65535 ? 65535 : range->last);
        ++count;
    }
    if (count == 0) {
        // A jump taken at once, past the end: nothing is taken.
        putOperation(out, INET_DIAG_BC_JMP, 4, 8);
        return 4;
    }
    // range1 or (range2 or range3): each range but the last is followed by
    // a jump, reached when it holds, over everything after it to the end; a
    // range that does not hold lands past that jump, on the next range.
    size_t length = count * kRangeBytes + (count - 1) * 4;
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        putRange(out + at, firsts[i], lasts[i]);
        at += kRangeBytes;
        if (i + 1 < count) {
            size_t rest = length - at - 4;
            putOperation(out + at, INET_DIAG_BC_JMP, 4, static_cast<uint16_t>(rest + 4));
            at += 4;
        }
    }
    return length;
}

}  // namespace linux_platform
