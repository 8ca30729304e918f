// The one owner of every system handle: each value it took is freed exactly once, whatever
// moves, resets and releases come between.
#include <zevBiometrics/platform/unique_handle.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zev::platform {
namespace {

// A kind of handle whose values are ints, -1 owning nothing; it notes what it frees.
std::vector<int> gClosed;

struct CountedTraits {
    using Type = int;
    static Type Invalid() noexcept { return -1; }
    static void Close(Type aValue) noexcept { gClosed.push_back(aValue); }
};
using Counted = UniqueAny<CountedTraits>;

class UniqueHandleTest : public ::testing::Test {
protected:
    void SetUp() override { gClosed.clear(); }
};

TEST_F(UniqueHandleTest, EachValueIsFreedOnceWhateverHappensToItsOwner) {
    const struct {
        const char* what;
        void (*use)();
        std::vector<int> closed;
    } cases[] = {
        {"destroyed", [] { Counted owner(1); }, {1}},
        {"owning nothing", [] { Counted owner; }, {}},
        {"moved into another",
         [] {
             Counted from(1);
             const Counted to(std::move(from));
             EXPECT_FALSE(from);  // NOLINT(bugprone-use-after-move): what a move leaves
             EXPECT_EQ(to.get(), 1);
         },
         {1}},
        {"moved over a value of its own",
         [] {
             Counted from(1);
             Counted to(2);
             to = std::move(from);
             EXPECT_EQ(gClosed, std::vector<int>{2});
         },
         {2, 1}},
        {"moved onto itself",
         [] {
             Counted owner(1);
             Counted& same = owner;
             owner = std::move(same);
             EXPECT_EQ(owner.get(), 1);
         },
         {1}},
        {"reset to another value",
         [] {
             Counted owner(1);
             owner.reset(2);
             EXPECT_EQ(gClosed, std::vector<int>{1});
         },
         {1, 2}},
        {"released",
         [] {
             Counted owner(1);
             EXPECT_EQ(owner.release(), 1);
             EXPECT_FALSE(owner);
         },
         {}},
        {"filled through put",
         [] {
             Counted owner(1);
             *owner.put() = 2;
             EXPECT_EQ(gClosed, std::vector<int>{1});
             EXPECT_TRUE(owner);
         },
         {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gClosed.clear();
        c.use();
        EXPECT_EQ(gClosed, c.closed);
    }
}

}  // namespace
}  // namespace zev::platform
