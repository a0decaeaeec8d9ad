// A tool's wait on the page: looks on the runtime pool's timer, one answer however it ends (found,
// looks spent, caller gone, application exiting), and nothing left to run after that answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "mcp_host/answer_probe.h"
#include "mcp_host/page_wait.h"

namespace tarnlex::mcp_host {
namespace {

using namespace std::chrono_literals;
using Probe = testing::AnswerProbe<bool>;

// Never reached in a test: a look armed this far ahead only ends by something else ending the wait.
constexpr auto kNever = std::chrono::hours(1);

// Starts a wait whose look holds from look number `found_at` on (0: never); its count of looks
// (shared: a look under way may outlive the answer by a moment).
std::shared_ptr<std::atomic<int>> start(Probe& probe, int found_at, LookPlan plan,
                                        std::shared_ptr<const core::CancelSignal> abandoned = nullptr) {
    auto looks = std::make_shared<std::atomic<int>>(0);
    look_until([looks, found_at] { return ++*looks == found_at; }, plan, std::move(abandoned), probe.callback());
    return looks;
}

TEST(PageWait, OneAnswerWhenALookFindsItOrTheLooksRunOut) {
    struct Case {
        int found_at;
        LookPlan plan;
        bool found;
        int looks;
    };
    const Case cases[] = {
        {1, {5, 1ms}, true, 1},   // there at once: answered on the calling thread
        {3, {5, 1ms}, true, 3},   // found by a look of the timer
        {5, {5, 0ms}, true, 5},   // found by the last look
        {0, {4, 1ms}, false, 4},  // never there: every look spent
        {0, {1, kNever}, false, 1},  // no pause after the last look
    };
    for (const auto& c : cases) {
        Probe probe;
        auto looks = start(probe, c.found_at, c.plan);
        ASSERT_TRUE(probe.gone()) << c.found_at << " of " << c.plan.looks;
        EXPECT_EQ(probe.count(), 1) << c.found_at << " of " << c.plan.looks;
        EXPECT_EQ(probe.first(), c.found) << c.found_at << " of " << c.plan.looks;
        EXPECT_EQ(*looks, c.looks) << c.found_at << " of " << c.plan.looks;
    }
}

TEST(PageWait, ACallerThatGoesAwayEndsTheWaitWithOneAnswer) {
    // Gone while the next look is far off: answered now, the armed look dropped with the wait.
    Probe waiting;
    auto hang_up = std::make_shared<core::CancelSignal>();
    auto waiting_looks = start(waiting, 0, {40, kNever}, hang_up);
    EXPECT_EQ(waiting.count(), 0);
    hang_up->cancel();
    ASSERT_TRUE(waiting.gone());
    EXPECT_EQ(waiting.count(), 1);
    EXPECT_EQ(waiting.first(), false);
    EXPECT_EQ(*waiting_looks, 1);

    // Gone before the wait began: one look, then the answer.
    Probe late;
    auto already = std::make_shared<core::CancelSignal>();
    already->cancel();
    auto late_looks = start(late, 0, {40, kNever}, already);
    ASSERT_TRUE(late.gone());
    EXPECT_EQ(late.count(), 1);
    EXPECT_EQ(*late_looks, 1);

    // Gone while looks follow each other as fast as they can: the caller going away and the looks
    // running out race, and only one of them answers.
    for (int round = 0; round < 50; ++round) {
        Probe racing;
        auto signal = std::make_shared<core::CancelSignal>();
        start(racing, 0, {200, 0ms}, signal);
        signal->cancel();
        ASSERT_TRUE(racing.gone()) << round;
        EXPECT_EQ(racing.count(), 1) << round;
        EXPECT_EQ(racing.first(), false) << round;
    }
}

// The application exits while two waits wait: both answer before the exit goes on, and a wait
// begun after it looks once. Ends the process with 0, or 1 with the faults on stderr.
[[noreturn]] void exit_with_waits_under_way() {
    std::string faults;
    Probe first;
    Probe second;
    start(first, 0, {40, kNever});
    start(second, 0, {40, kNever});
    end_page_waits();
    if (first.count() != 1 || second.count() != 1 || first.first() != false || second.first() != false)
        faults += "waits not ended;";
    if (!first.gone(0ms) || !second.gone(0ms)) faults += "answer callback kept;";
    Probe after;
    auto after_looks = start(after, 0, {40, kNever});
    if (after.count() != 1 || *after_looks != 1 || !after.gone(0ms)) faults += "a later wait waited;";
    Probe there;
    start(there, 1, {40, kNever});
    if (there.first() != true) faults += "a later wait missed what its look found;";
    std::fputs(faults.c_str(), stderr);
    std::_Exit(faults.empty() ? 0 : 1);
}

// The exit closes the waits for the rest of the process: a fresh one.
TEST(PageWaitDeathTest, TheExitAnswersEveryWaitBeforeItReturnsAndLaterOnesLookOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_waits_under_way(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnlex::mcp_host
