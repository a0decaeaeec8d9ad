// A wait on the main loop for a condition that another thread makes true, with no event for the
// loop to dispatch: it must end once the condition holds, not at its limit. While it waits, GTK
// goes on painting, however slow the condition is to look at.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <gdk/gdk.h>
#include <thread>

#include "platform/limits.h"
#include "platform/main_loop.h"

using namespace tarnlex;
using namespace std::chrono_literals;

TEST(MainLoopWait, AConditionSetOnAnotherThreadEndsTheWaitWithoutAnEvent) {
    std::atomic<bool> set{false};
    std::atomic<bool> looked_before{false};
    auto started = std::chrono::steady_clock::now();
    // The other thread's work: it ends after the wait has looked at least once.
    std::thread other([&] {
        while (!looked_before) std::this_thread::yield();
        set = true;
    });
    platform::pump_main_loop(60s, [&] {
        looked_before = true;
        return set.load();
    });
    other.join();
    EXPECT_TRUE(set);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the wait ran to its limit";
}

TEST(MainLoopWait, GtkPaintsWhileAConditionIsSlowToLookAt) {
    // A paint GTK has queued, at its painting priority.
    bool painted = false;
    g_idle_add_full(
        GDK_PRIORITY_REDRAW,
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &painted, nullptr);
    // Each look takes longer than the wait's recheck, as grabbing a window's pixels does on a
    // loaded machine; the condition is the paint itself.
    auto started = std::chrono::steady_clock::now();
    platform::pump_main_loop(20s, [&] {
        std::this_thread::sleep_for(2 * platform::limits::kMainLoopRecheck);
        return painted;
    });
    EXPECT_TRUE(painted) << "nothing was painted while the wait lasted";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the wait ran to its limit";
}
