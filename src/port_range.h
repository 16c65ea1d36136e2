#ifndef PORTCHECK_PORT_RANGE_H
#define PORTCHECK_PORT_RANGE_H

#include <cstdint>

// A closed block of ports. first > last is a legal, empty range; last may
// run past 65535.
struct PortRange {
    uint32_t first;
    uint32_t last;

    PortRange(uint32_t first, uint32_t last) : first(first), last(last) {}

    bool contains(uint32_t port) const;
    bool overlaps(const PortRange& other) const;
};

// The three blocks of one run.
struct PortBlocks {
    PortRange zel;
    PortRange http;
    PortRange https;
};

// The block that port lies in: 1 zel+, 2 HTTP, 3 HTTPS, 0 none. A port two
// blocks share (possible only when the caller skipped the overlap check) is
// the later block's.
int blockOfPort(const PortBlocks& blocks, uint32_t port);

inline bool portInBlocks(const PortBlocks& blocks, uint32_t port) {
    return blockOfPort(blocks, port) != 0;
}

// 1: zel+ overlaps HTTP, 2: zel+ overlaps HTTPS, 3: HTTP overlaps HTTPS,
// 0: pairwise disjoint. The first test that holds decides.
int checkRangeOverlap(PortRange zelRange, PortRange httpRange, PortRange httpsRange);

#endif
