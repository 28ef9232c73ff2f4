/*
 * Drives UniqueHandle with plain ints whose closes are appended to one shared list, so ownership
 * can be read from the list's contents. Each test clears the list first, because it outlives the
 * tests.
 */
#include "orvane/unique_handle.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

// Handles are small numbers; -1 is none. Every close is recorded.
std::vector<int> closed;

struct CountedTraits {
    using value_type = int;
    static int invalid() noexcept { return -1; }
    // Handle 13 stands for one whose close fails; the attempt is recorded all the same.
    static int close(int handle) noexcept {
        closed.push_back(handle);
        return handle == 13 ? -1 : 0;
    }
};
using Handle = orvane::UniqueHandle<CountedTraits>;

TEST(UniqueHandle, EachHandleIsClosedOnceWhateverMovesItMakes) {
    closed.clear();
    {
        Handle a(3);
        Handle b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), 3);

        Handle c(4);
        c = std::move(b);  // 4 goes now; 3 moves on
        EXPECT_EQ(closed, std::vector<int>{4});
        EXPECT_EQ(c.get(), 3);
        auto& same = c;
        c = std::move(same);  // moving onto itself keeps it
        EXPECT_EQ(c.get(), 3);

        Handle none;
        EXPECT_EQ(none.close(), 0);
    }
    // At the end of the scope only c still owns a handle, so 3 is the single new entry.
    EXPECT_EQ(closed, (std::vector<int>{4, 3}));
}

TEST(UniqueHandle, CloseReportsTheResultAndReleaseGivesUpOwnership) {
    closed.clear();
    Handle failing(13);
    EXPECT_EQ(failing.close(), -1);
    EXPECT_FALSE(failing.valid());
    // A failed close still gives up the handle, so a second call has nothing to close and returns
    // 0.
    EXPECT_EQ(failing.close(), 0);

    {
        Handle kept(7);
        EXPECT_EQ(kept.release(), 7);
    }
    EXPECT_EQ(closed, std::vector<int>{13});
}

}  // namespace
