// The port filter a dump request carries, run here under the kernel's own
// rules for such programs (net/ipv4/inet_diag.c): its audit, which a
// program must pass or the request is refused, and its run over a socket's
// local port. Every port is tried for each set of blocks.

#include "linux/diag_filter.h"

#include <linux/inet_diag.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace linux_platform;

inet_diag_bc_op opAt(const unsigned char* program, int at) {
    inet_diag_bc_op op;
    std::memcpy(&op, program + at, sizeof op);
    return op;
}

bool comparesPort(uint8_t code) {
    return code == INET_DIAG_BC_S_GE || code == INET_DIAG_BC_S_LE || code == INET_DIAG_BC_D_GE ||
           code == INET_DIAG_BC_D_LE || code == INET_DIAG_BC_S_EQ || code == INET_DIAG_BC_D_EQ;
}

// Whether some walk along yes offsets from the start leaves exactly cc
// bytes: a jump must land on an operation.
bool landsOnOperation(const unsigned char* program, int length, int cc) {
    int left = length, at = 0;
    while (left >= 0) {
        if (cc > left) return false;
        if (cc == left) return true;
        inet_diag_bc_op op = opAt(program, at);
        if (op.yes < 4 || (op.yes & 3) != 0) return false;
        left -= op.yes;
        at += op.yes;
    }
    return false;
}

// The kernel's audit: "" when it would take the program, else why not.
std::string audit(const unsigned char* program, int length) {
    if (length < static_cast<int>(sizeof(inet_diag_bc_op))) return "shorter than an operation";
    int left = length, at = 0;
    while (left > 0) {
        inet_diag_bc_op op = opAt(program, at);
        int least = sizeof(inet_diag_bc_op);
        if (comparesPort(op.code)) {
            least += sizeof(inet_diag_bc_op);
            if (left < least) return "a port comparison cut short";
        } else if (op.code != INET_DIAG_BC_JMP && op.code != INET_DIAG_BC_NOP) {
            return "an operation the filter does not use: " + std::to_string(op.code);
        }
        if (op.code != INET_DIAG_BC_NOP) {
            if (op.no < least || op.no > left + 4 || (op.no & 3) != 0) return "a bad no offset";
            if (op.no < left && !landsOnOperation(program, length, left - op.no)) {
                return "a no offset between operations";
            }
        }
        if (op.yes < least || op.yes > left + 4 || (op.yes & 3) != 0) return "a bad yes offset";
        at += op.yes;
        left -= op.yes;
    }
    return left == 0 ? "" : "the yes offsets run past the end";
}

// The kernel's run of the program over a socket whose local port is port.
bool takes(const unsigned char* program, int length, uint16_t port) {
    int left = length, at = 0;
    while (left > 0) {
        inet_diag_bc_op op = opAt(program, at);
        bool yes = true;
        uint16_t operand = comparesPort(op.code) ? opAt(program, at + 4).no : 0;
        switch (op.code) {
            case INET_DIAG_BC_NOP: break;
            case INET_DIAG_BC_JMP: yes = false; break;
            case INET_DIAG_BC_S_GE: yes = port >= operand; break;
            case INET_DIAG_BC_S_LE: yes = port <= operand; break;
            default: ADD_FAILURE() << "operation " << int(op.code); return false;
        }
        int step = yes ? op.yes : op.no;
        left -= step;
        at += step;
    }
    return left == 0;
}

TEST(BlockFilterTest, TheKernelWouldTakeExactlyThePortsOfTheBlocks) {
    const PortRange kEmpty(1, 0);
    const struct {
        const char* what;
        PortBlocks blocks;
    } cases[] = {
        {"three blocks of four", {PortRange(8000, 8003), PortRange(8080, 8083), PortRange(8443, 8446)}},
        {"blocks named out of port order", {PortRange(9000, 9001), PortRange(100, 100), PortRange(5000, 5009)}},
        {"one port each", {PortRange(1, 1), PortRange(2, 2), PortRange(65535, 65535)}},
        {"a block past the last port is cut to it", {PortRange(65530, 65540), kEmpty, kEmpty}},
        {"a block wholly past the last port is left out", {PortRange(70000, 70010), PortRange(22, 22), kEmpty}},
        {"one block alone", {kEmpty, kEmpty, PortRange(443, 450)}},
        {"two blocks", {PortRange(0, 0), kEmpty, PortRange(10, 20)}},
        {"every port (a base of 0 and no instances wraps around)", {PortRange(0, 0xFFFFFFFFu), kEmpty, kEmpty}},
        {"no port at all", {kEmpty, kEmpty, kEmpty}},
        {"blocks that overlap", {PortRange(100, 200), PortRange(150, 250), PortRange(200, 200)}},
    };
    for (const auto& c : cases) {
        unsigned char program[kMostFilterBytes + 8];
        std::memset(program, 0xEE, sizeof program);
        size_t length = blockFilter(c.blocks, program);
        ASSERT_LE(length, kMostFilterBytes) << c.what;
        EXPECT_EQ(program[length], 0xEE) << c.what << ": written past its length";
        EXPECT_EQ(audit(program, static_cast<int>(length)), "") << c.what;
        int wrong = 0;
        for (uint32_t port = 0; port <= 65535 && wrong < 5; ++port) {
            bool inBlocks = portInBlocks(c.blocks, static_cast<uint16_t>(port));
            bool expected = false;
            for (const PortRange* r : {&c.blocks.zel, &c.blocks.http, &c.blocks.https}) {
                expected = expected || (r->first <= port && port <= r->last);
            }
            EXPECT_EQ(inBlocks, expected) << c.what << ", port " << port;
            if (takes(program, static_cast<int>(length), static_cast<uint16_t>(port)) != expected) {
                ADD_FAILURE() << c.what << ": port " << port
                              << (expected ? " left out" : " taken");
                ++wrong;
            }
        }
    }
}

}  // namespace
