#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>

#include "ipc/elastic_pool.h"
#include "support/eventually.h"

namespace tarnlex::ipc {
namespace {

using namespace std::chrono_literals;

// Held tasks: each blocks until the gate opens, as a slow file, process or git wait does.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> running = 0;
    std::atomic<int> done = 0;
    ElasticPool::Task held() {
        return [this] {
            ++running;
            opened.wait();
            ++done;
        };
    }
};

TEST(ElasticPool, StartsNoThreadBeforeWorkAndOneForEachTaskThatWouldWaitUpToTheBound) {
    // Leaked: detached threads may still be leaving it when the test ends.
    auto* pool = new ElasticPool(8, 60s);
    EXPECT_EQ(pool->threads(), 0U);
    Gate gate;
    for (int i = 0; i < 5; ++i) pool->post(gate.held());
    // Every task runs at once: none waits behind another while the bound has room.
    ASSERT_TRUE(testing::eventually([&] { return gate.running == 5; }));
    EXPECT_EQ(pool->threads(), 5U);
    for (int i = 0; i < 7; ++i) pool->post(gate.held());
    ASSERT_TRUE(testing::eventually([&] { return gate.running == 8; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gate.running, 8) << "more tasks ran than the bound has threads";
    EXPECT_EQ(pool->threads(), 8U);
    gate.open.set_value();
    // The four queued ones run on the threads the first ones leave.
    ASSERT_TRUE(testing::eventually([&] { return gate.done == 12; }));
    EXPECT_EQ(pool->threads(), 8U);
}

TEST(ElasticPool, AnIdleThreadTakesTheNextTaskAndIdleThreadsEnd) {
    auto* pool = new ElasticPool(8, 300ms);
    // One after another, each posted once the last one's thread is back at the queue: that
    // thread runs the next, and no other starts.
    for (int i = 0; i < 50; ++i) {
        std::promise<void> ran;
        pool->post([&ran] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
        ASSERT_TRUE(testing::eventually([&] { return pool->idle_threads() == pool->threads(); }));
    }
    EXPECT_EQ(pool->threads(), 1U);
    Gate gate;
    for (int i = 0; i < 6; ++i) pool->post(gate.held());
    ASSERT_TRUE(testing::eventually([&] { return gate.running == 6; }));
    gate.open.set_value();
    ASSERT_TRUE(testing::eventually([&] { return gate.done == 6; }));
    ASSERT_TRUE(testing::eventually([&] { return pool->threads() == 0; }));
    // After ending they start again for the next burst.
    Gate again;
    for (int i = 0; i < 3; ++i) pool->post(again.held());
    ASSERT_TRUE(testing::eventually([&] { return again.running == 3; }));
    again.open.set_value();
    ASSERT_TRUE(testing::eventually([&] { return again.done == 3; }));
}

TEST(ElasticPool, ATaskPostedFromManyThreadsAtOnceNeverWaitsWhileTheBoundHasRoom) {
    auto* pool = new ElasticPool(32, 60s);
    Gate gate;
    std::latch start(32);
    std::vector<std::thread> posters;
    for (int i = 0; i < 32; ++i)
        posters.emplace_back([&] {
            start.arrive_and_wait();
            pool->post(gate.held());
        });
    for (auto& p : posters) p.join();
    ASSERT_TRUE(testing::eventually([&] { return gate.running == 32; }));
    EXPECT_EQ(pool->threads(), 32U);
    gate.open.set_value();
    ASSERT_TRUE(testing::eventually([&] { return gate.done == 32; }));
}

}  // namespace
}  // namespace tarnlex::ipc
