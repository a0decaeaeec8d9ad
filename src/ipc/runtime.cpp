#include "ipc/runtime.h"

#include <boost/asio/post.hpp>
#include <thread>

#include "ipc/elastic_pool.h"
#include "ipc/limits.h"
#include "ipc/runtime_asio.h"

namespace tarnlex::ipc {

// The pools live until the process ends: a task still waiting at exit must not hold the exit up
// by being joined, so they are never destroyed.
boost::asio::thread_pool& runtime_pool() {
    static auto* pool = [] {
        std::size_t n = std::thread::hardware_concurrency();
        return new boost::asio::thread_pool(n ? n : limits::kRuntimeThreadsFallback);
    }();
    return *pool;
}

static ElasticPool& blocking_pool() {
    static auto* pool = new ElasticPool(limits::kBlockingThreads, limits::kBlockingThreadIdleExit);
    return *pool;
}

void spawn(Task task) { boost::asio::post(runtime_pool(), std::move(task)); }

void spawn_blocking(Task task) { blocking_pool().post(std::move(task)); }

}  // namespace tarnlex::ipc
