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

// 1: zel+ overlaps HTTP, 2: zel+ overlaps HTTPS, 3: HTTP overlaps HTTPS,
// 0: pairwise disjoint. The first test that holds decides.
int checkRangeOverlap(PortRange zelRange, PortRange httpRange, PortRange httpsRange);

#endif
