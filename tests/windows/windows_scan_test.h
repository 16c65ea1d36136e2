#ifndef PORTCHECK_TESTS_WINDOWS_WINDOWS_SCAN_TEST_H
#define PORTCHECK_TESTS_WINDOWS_WINDOWS_SCAN_TEST_H

// The fixture of the Windows adapter's tests: the whole check (the core and
// the adapter), run with runCheck against the scripted Windows, and the
// proof that it handed back everything it took.

#include <gtest/gtest.h>

#include "check_run.h"
#include "fake_win_api.h"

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
};

#endif
