#pragma once
// Window operations from worker threads: every GTK call runs on the main thread, so a command
// task posts its work there and waits for the outcome, with a deadline.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "platform/main_loop.h"

namespace tarnlex::window {

// fn's result, run on the main thread; none when the main loop did not run it within timeout.
template <class T>
std::optional<T> on_main(std::function<T()> fn, std::chrono::milliseconds timeout) {
    if (platform::on_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    platform::post_to_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace tarnlex::window
