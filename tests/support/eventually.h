// Waiting on a condition in a test: polled until it holds, with a deadline generous enough for a
// machine busy with the rest of the suite (it only ends a wait that would hang).
#pragma once

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "support/machine_load.h"

namespace tarnlex::testing {

// Success once `ready` holds; a failure if it still does not after `limit`, whose message gives the
// limit and the machine's load, so a wait that ran out on a starved machine says so.
inline ::testing::AssertionResult eventually(const std::function<bool()>& ready,
                                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return ::testing::AssertionFailure() << "the condition did not hold within " << limit.count() << " ms (the machine: "
                                                 << machine_load() << ")";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tarnlex::testing
