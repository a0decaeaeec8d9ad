// A large reply's text is kept for the next one, within its size limits and count.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/large_buffer.h"
#include "core/limits.h"

namespace tarnlex::core {
namespace {

// Takes back whatever earlier cases left kept, so each case starts from none.
void drain_kept() {
    // Each call takes out at most one kept text, so as many calls as may be kept empty the store.
    // The returned strings are dropped at once.
    for (std::size_t i = 0; i < limits::kKeptTexts; ++i) (void)take_large(0);
}

TEST(LargeBuffer, AKeptTextLendsItsRoomToTheNextTake) {
    drain_kept();
    std::string reply(3 << 20, 'x');
    const char* room = reply.data();
    // A text of 3 MiB lives on the heap, so moving it hands over the same allocation. The address
    // noted before the move can therefore be compared later; it is not read through.
    keep_large(std::move(reply));
    std::string next = take_large(2 << 20);
    EXPECT_EQ(next.data(), room);
    EXPECT_TRUE(next.empty()) << "the old text is not carried over";
    EXPECT_GE(next.capacity(), std::size_t{2} << 20);
    // Nothing kept now: the next take makes new room of the size asked.
    EXPECT_GE(take_large(5 << 20).capacity(), std::size_t{5} << 20);
}

TEST(LargeBuffer, OnlyTextsWithinTheLimitsAreKeptAndAtMostSoMany) {
    struct Case {
        const char* what;
        std::size_t room;
        bool kept;
    };
    for (const Case& c : std::vector<Case>{{"small", limits::kKeptTextFrom - 1, false},
                                           {"smallest kept", limits::kKeptTextFrom, true},
                                           {"largest kept", limits::kKeptTextUpTo, true},
                                           {"too large", limits::kKeptTextUpTo + 1, false}}) {
        drain_kept();
        std::string text;
        text.reserve(c.room);
        const char* room = text.data();
        // reserve may give more room than asked. A text meant to be one byte under or over a limit
        // could then land on the other side of it, so a case counts only when the capacity is
        // exact.
        const bool exact = text.capacity() == c.room;
        keep_large(std::move(text));
        if (exact) {
            EXPECT_EQ(take_large(0).data() == room, c.kept) << c.what;
        }
    }
    drain_kept();
    std::vector<const char*> rooms;
    for (std::size_t i = 0; i <= limits::kKeptTexts; ++i) {
        std::string text(limits::kKeptTextFrom, 'y');
        rooms.push_back(text.data());
        keep_large(std::move(text));
    }
    // The loop above kept one text more than the count allows. The last one is the one turned
    // away, so its room is left out here.
    const std::vector<const char*> kept_rooms(rooms.begin(), rooms.end() - 1);
    std::vector<std::string> taken;
    // The taken texts stay alive in the vector, so the new room made for the last take cannot
    // reuse the address of one taken before it.
    for (std::size_t i = 0; i <= limits::kKeptTexts; ++i) taken.push_back(take_large(limits::kKeptTextFrom));
    for (std::size_t i = 0; i < limits::kKeptTexts; ++i)
        EXPECT_NE(std::find(kept_rooms.begin(), kept_rooms.end(), taken[i].data()), kept_rooms.end()) << i;
    EXPECT_EQ(std::find(kept_rooms.begin(), kept_rooms.end(), taken.back().data()), kept_rooms.end()) << "one over the count was freed";
}

}  // namespace
}  // namespace tarnlex::core
