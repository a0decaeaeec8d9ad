#pragma once
// An in-process transport for tests of commands: a loop thread plays the main thread, calls are
// delivered there through the gate, and answers come back to it as the desktop shell's would.
#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "ipc/call.h"
#include "ipc/dispatcher.h"
#include "ipc/executor.h"

namespace tarnlex::ipc {

class TestTransport {
public:
    explicit TestTransport(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
    // Waits (up to a minute) for the answers still on their way, which come back through the loop.
    ~TestTransport();
    TestTransport(const TestTransport&) = delete;
    TestTransport& operator=(const TestTransport&) = delete;

    // The main window's own view.
    static CallingView main_view() { return {"main", "main"}; }

    // Delivers the call on the main thread and waits for its answer; throws std::runtime_error
    // when none arrives within the deadline.
    Reply call(std::string command, Payload args = nlohmann::json::object(), CallingView view = main_view(),
               std::chrono::milliseconds deadline = std::chrono::seconds(60));
    // Delivers the call without waiting.
    std::future<Reply> send(std::string command, Payload args = nlohmann::json::object(), CallingView view = main_view());

    LoopThread& main_thread() { return loop_; }
    std::size_t delivered() const { return delivered_; }
    std::size_t answered() const { return answered_; }

private:
    Dispatcher& dispatcher_;
    std::atomic<std::size_t> delivered_{0};
    std::atomic<std::size_t> answered_{0};
    LoopThread loop_;  // last: joined first, while the counters still exist
};

}  // namespace tarnlex::ipc
