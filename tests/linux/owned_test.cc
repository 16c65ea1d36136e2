// The owners of the Linux layer's memory and descriptors: each gives back
// what it holds once, and a move hands it over whole.

#include "linux/owned.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace {

using linux_platform::allocateZeroed;
using linux_platform::GrowableArray;
using linux_platform::MallocArray;
using linux_platform::OwnedFd;

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0); }
};

TEST(OwnedFdTest, AMovedDescriptorIsClosedOnceByItsNewOwner) {
    Pipe made;
    {
        OwnedFd kept;
        {
            OwnedFd first(made.ends[0]);
            kept = std::move(first);
            EXPECT_FALSE(first.valid());
        }
        EXPECT_TRUE(isOpen(made.ends[0])) << "closed by the owner it was moved from";
        OwnedFd constructed(std::move(kept));
        EXPECT_FALSE(kept.valid());
        EXPECT_EQ(constructed.get(), made.ends[0]);
    }
    EXPECT_FALSE(isOpen(made.ends[0]));
    close(made.ends[1]);
}

TEST(OwnedFdTest, TakingAnotherDescriptorClosesTheOneHeld) {
    Pipe made;
    OwnedFd held(made.ends[0]);
    OwnedFd other(made.ends[1]);
    held = std::move(other);
    EXPECT_FALSE(isOpen(made.ends[0]));
    EXPECT_TRUE(isOpen(made.ends[1]));
    held = std::move(held);
    EXPECT_TRUE(isOpen(made.ends[1])) << "a move onto itself closed it";
    held.reset();
    EXPECT_FALSE(isOpen(made.ends[1]));
    EXPECT_FALSE(held.valid());
}

TEST(GrowableArrayTest, GrowingKeepsEveryItemInOrderAndAMoveHandsThemOver) {
    GrowableArray<int> grown;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(grown.append(i, 3));
    GrowableArray<int> moved(std::move(grown));
    EXPECT_EQ(grown.count, 0u);
    EXPECT_EQ(grown.items, nullptr);
    ASSERT_EQ(moved.count, 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(moved[i], i);
    GrowableArray<int> assigned;
    ASSERT_TRUE(assigned.append(7, 1));
    assigned = std::move(moved);
    EXPECT_EQ(assigned.count, 100u);
    EXPECT_EQ(assigned[99], 99);
}

TEST(AllocateZeroedTest, AnEmptyArrayIsNoFailedAllocation) {
    MallocArray<uint32_t> none = allocateZeroed<uint32_t>(0);
    EXPECT_TRUE(none);
    MallocArray<uint64_t> some = allocateZeroed<uint64_t>(5);
    ASSERT_TRUE(some);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(some[i], 0u);
}

}  // namespace
