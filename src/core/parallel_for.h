#pragma once
// Work of many independent items (files to read, mostly) shared by a few threads: each takes the
// next item until none is left; the call returns when every item is done.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace tarnlex::core {

template <class Body>
void parallel_for(std::size_t count, unsigned threads, Body&& body) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) body(i);
    };
    const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1u), count) - (count > 0 ? 1 : 0);
    std::vector<std::jthread> pool;
    pool.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) pool.emplace_back(work);
    work();
}

}  // namespace tarnlex::core
