#include "port_range.h"

#include <gtest/gtest.h>

namespace {

struct ContainsCase {
    uint32_t first, last, port;
    bool contained;
};

TEST(PortRangeTest, ContainsBothEndsAndNothingOutside) {
    const ContainsCase cases[] = {
        {100, 101, 99, false},   {100, 101, 100, true},  {100, 101, 101, true},
        {100, 101, 102, false},  {7, 7, 7, true},        {7, 7, 6, false},
        {7, 7, 8, false},        {100, 99, 99, false},   {100, 99, 100, false},
        {0, 4294967295u, 0, true}, {0, 4294967295u, 65535, true},
        {65535, 65536, 65535, true}, {65535, 65536, 65534, false},
    };
    for (const ContainsCase& c : cases) {
        EXPECT_EQ(PortRange(c.first, c.last).contains(c.port), c.contained)
            << c.first << "-" << c.last << " port " << c.port;
    }
}

struct OverlapCase {
    uint32_t aFirst, aLast, bFirst, bLast;
    bool overlap;
};

TEST(PortRangeTest, OverlapIsTheBareTwoComparisonTestEitherWay) {
    const OverlapCase cases[] = {
        {100, 101, 102, 103, false},  // touching
        {100, 101, 101, 102, true},   // one shared port
        {100, 101, 100, 101, true},   // identical
        {100, 99, 200, 199, false},   // two empty ranges
        {100, 99, 50, 150, true},     // an empty range inside a wider one
        {0, 4294967295u, 65535, 65535, true},
        {0, 4294967295u, 300, 299, true},
    };
    for (const OverlapCase& c : cases) {
        PortRange a(c.aFirst, c.aLast);
        PortRange b(c.bFirst, c.bLast);
        EXPECT_EQ(a.overlaps(b), c.overlap) << c.aFirst << "-" << c.aLast << " vs " << c.bFirst
                                            << "-" << c.bLast;
        EXPECT_EQ(b.overlaps(a), c.overlap) << "swapped";
    }
}

struct ThreeRangeCase {
    PortRange zel, http, https;
    int expected;
};

TEST(PortRangeTest, CheckRangeOverlapReportsTheFirstPairInOrder) {
    const ThreeRangeCase cases[] = {
        {{100, 101}, {102, 103}, {104, 105}, 0},
        {{100, 101}, {101, 102}, {200, 201}, 1},
        {{100, 101}, {200, 201}, {101, 102}, 2},
        {{100, 101}, {200, 201}, {201, 202}, 3},
        {{100, 101}, {100, 101}, {100, 101}, 1},  // all three overlap: zel+/HTTP first
        {{100, 101}, {300, 301}, {100, 101}, 2},
        {{100, 99}, {200, 199}, {300, 299}, 0},    // no instances: nothing overlaps
        {{0, 4294967295u}, {200, 199}, {300, 299}, 1},
        {{100, 99}, {0, 4294967295u}, {300, 299}, 1},
        {{100, 99}, {200, 199}, {0, 4294967295u}, 2},
    };
    for (const ThreeRangeCase& c : cases) {
        EXPECT_EQ(checkRangeOverlap(c.zel, c.http, c.https), c.expected)
            << c.zel.first << "-" << c.zel.last << ", " << c.http.first << "-" << c.http.last
            << ", " << c.https.first << "-" << c.https.last;
    }
}

struct BlockCase {
    PortBlocks blocks;
    uint32_t port;
    int block;
};

// The one test of "is this port in a block" that the core and both adapters
// make: each block's ends, the gaps, empty blocks, and ports two blocks
// share.
TEST(PortRangeTest, BlockOfPortNamesTheLastBlockThatHoldsIt) {
    const PortBlocks disjoint{{100, 101}, {200, 201}, {300, 301}};
    const PortBlocks shared{{100, 200}, {150, 160}, {160, 170}};
    const PortBlocks empty{{100, 99}, {200, 199}, {65535, 65536}};
    const BlockCase cases[] = {
        {disjoint, 99, 0},   {disjoint, 100, 1},  {disjoint, 101, 1}, {disjoint, 102, 0},
        {disjoint, 200, 2},  {disjoint, 201, 2},  {disjoint, 300, 3}, {disjoint, 301, 3},
        {disjoint, 302, 0},  {disjoint, 0, 0},    {shared, 120, 1},   {shared, 150, 2},
        {shared, 160, 3},    {shared, 170, 3},    {shared, 171, 1},   {empty, 99, 0},
        {empty, 100, 0},     {empty, 200, 0},     {empty, 65535, 3},  {empty, 65534, 0},
    };
    for (const BlockCase& c : cases) {
        EXPECT_EQ(blockOfPort(c.blocks, c.port), c.block) << "port " << c.port;
        EXPECT_EQ(portInBlocks(c.blocks, c.port), c.block != 0) << "port " << c.port;
    }
}

}  // namespace
