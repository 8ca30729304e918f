/*
 * Checks that the registry's counters follow each block from allocation to release, and that a
 * refused release leaves them as they were.
 */
#include "simulator/sim_memory.h"

#include <gtest/gtest.h>

namespace zev::sim {
namespace {

TEST(MemoryRegistry, CountsEveryBlockUntilItIsReleased) {
    MemoryRegistry registry;
    void* a = registry.Allocate(100);
    // A request for zero bytes still gives a block that is counted and has to be released.
    void* b = registry.Allocate(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(a)[99], 0) << "blocks come zeroed";
    EXPECT_EQ(registry.Stats().outstanding, 2u);
    EXPECT_TRUE(registry.Release(a));
    const auto stats = registry.Stats();
    EXPECT_EQ(stats.outstanding, 1u);
    // A running total, which a release does not lower: 2 allocated less 1 freed leaves 1
    // outstanding.
    EXPECT_EQ(stats.allocated, 2u);
    EXPECT_EQ(stats.freed, 1u);
    EXPECT_TRUE(registry.Release(b));
}

TEST(MemoryRegistry, ReleasingWhatIsNotALiveBlockFailsAndChangesNothing) {
    MemoryRegistry registry;
    void* block = registry.Allocate(64);
    int local = 0;
    EXPECT_FALSE(registry.Release(nullptr));
    EXPECT_FALSE(registry.Release(&local));
    // An address inside a live block is refused; the release needs the block's start.
    EXPECT_FALSE(registry.Release(static_cast<unsigned char*>(block) + 1));
    EXPECT_EQ(registry.Stats().outstanding, 1u);
    EXPECT_TRUE(registry.Release(block));
    EXPECT_FALSE(registry.Release(block));
    EXPECT_EQ(registry.Stats().freed, 1u);
    EXPECT_EQ(registry.Stats().outstanding, 0u);
}

}  // namespace
}  // namespace zev::sim
