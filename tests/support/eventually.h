// Waiting on a condition in a test: polled until it holds, with a deadline generous enough for a
// machine busy with the rest of the suite (it only ends a wait that would hang).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tarnlex::testing {

// True once `ready` holds; false if it still does not after `limit`.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tarnlex::testing
