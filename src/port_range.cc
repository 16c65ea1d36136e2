#include "port_range.h"

bool PortRange::contains(uint32_t port) const {
    if (first > port) return false;
    if (port > last) return false;
    return true;
}

// The bare two-comparison test, with no special case for empty ranges:
// 100-99 still overlaps 50-150.
bool PortRange::overlaps(const PortRange& other) const {
    if (first > other.last) return false;
    if (last < other.first) return false;
    return true;
}

int blockOfPort(const PortBlocks& blocks, uint32_t port) {
    int block = 0;
    if (blocks.zel.contains(port)) block = 1;
    if (blocks.http.contains(port)) block = 2;
    if (blocks.https.contains(port)) block = 3;
    return block;
}

int checkRangeOverlap(PortRange zelRange, PortRange httpRange, PortRange httpsRange) {
    if (zelRange.overlaps(httpRange)) return 1;
    if (zelRange.overlaps(httpsRange)) return 2;
    if (httpRange.overlaps(httpsRange)) return 3;
    return 0;
}
