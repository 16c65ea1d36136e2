#ifndef PORTCHECK_TESTS_WINDOWS_WINDOWS_SCAN_TEST_H
#define PORTCHECK_TESTS_WINDOWS_WINDOWS_SCAN_TEST_H

// The fixture of the Windows adapter's tests: the whole check (the core and
// the adapter) run against the scripted Windows, with what it printed and
// the proof that it handed back everything it took.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_win_api.h"
#include "port_scan.h"

inline const PortRange kZel(100, 101);
inline const PortRange kHttp(200, 201);
inline const PortRange kHttps(300, 301);

struct Scan {
    uint16_t result;
    std::string output;
};

class WindowsScanFixture : public testing::Test {
protected:
    void SetUp() override { resetFakeWindows(); }

    // Whatever path the scan took, it must hand back all it took.
    void TearDown() override {
        const FakeWindows& fake = fakeWindows();
        EXPECT_EQ(fake.allocations, fake.releases);
        EXPECT_TRUE(fake.liveBlocks.empty());
        EXPECT_EQ(fake.badReleases, 0);
        EXPECT_EQ(fake.snapshotsTaken, fake.handlesClosed);
        EXPECT_TRUE(fake.liveHandles.empty());
        EXPECT_EQ(fake.badCloses, 0);
        EXPECT_EQ(fake.startups, fake.cleanups);
        EXPECT_EQ(fake.socketsOpened, fake.socketsClosed);
        EXPECT_TRUE(fake.liveSockets.empty());
        EXPECT_EQ(fake.badSocketCalls, 0);
        EXPECT_EQ(fake.badBinds, 0);
        resetFakeWindows();
    }

    Scan scan(std::vector<const char*> allowed, PortRange zel = kZel, PortRange http = kHttp,
              PortRange https = kHttps) {
        testing::internal::CaptureStdout();
        uint16_t result = checkPorts(zel, http, https, allowed.data(),
                                     static_cast<uint32_t>(allowed.size()));
        return {result, testing::internal::GetCapturedStdout()};
    }
};

#endif
