// One sleep request for every working session: taken by the first, given back by the last.
#include <gtest/gtest.h>

#include "power/keep_awake.h"

using namespace tarnlex;

namespace {

struct Requests {
    int made = 0, ended = 0;
    bool refuse = false;
    power::KeepAwake::MakeRequest maker() {
        return [this]() -> Fallible<std::shared_ptr<void>> {
            if (refuse) return std::unexpected(std::string("no inhibitor service"));
            ++made;
            return std::shared_ptr<void>(new int(0), [this](void* p) {
                ++ended;
                delete static_cast<int*>(p);
            });
        };
    }
};

TEST(KeepAwake, FirstHolderTakesItLastHolderGivesItBack) {
    Requests r;
    power::KeepAwake k(r.maker());
    ASSERT_TRUE(k.acquire("A"));
    ASSERT_TRUE(k.acquire("B"));
    ASSERT_TRUE(k.acquire("A"));   // a holder counts once
    EXPECT_EQ(k.holders(), 2u);
    EXPECT_EQ(r.made, 1);
    k.release("A");
    EXPECT_TRUE(k.requested());
    k.release("nobody");           // not a holder: nothing happens
    k.release("B");
    EXPECT_FALSE(k.requested());
    EXPECT_EQ(r.ended, 1);
}

TEST(KeepAwake, ARefusedRequestIsReportedAndTriedAgainByTheNextHolder) {
    Requests r;
    r.refuse = true;
    power::KeepAwake k(r.maker());
    auto refused = k.acquire("A");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "申请 wake lock 失败: no inhibitor service");
    EXPECT_EQ(k.holders(), 1u);
    r.refuse = false;
    ASSERT_TRUE(k.acquire("B"));   // the system must not sleep while B is told it is held
    EXPECT_TRUE(k.requested());
    k.release_all();
    EXPECT_EQ(r.ended, 1);
    EXPECT_EQ(k.holders(), 0u);
}

}  // namespace
