/*
 * Carries a command through dispatch inside one process. send wraps a promise in a Responder and
 * posts the call to the loop; the responder's sink posts the reply back to that loop, which
 * fulfils the future. call is send with a bounded wait.
 */
#include "ipc/test_transport.h"

#include <memory>
#include <stdexcept>
#include <thread>

#include "ipc/gate.h"

namespace tarnlex::ipc {

TestTransport::~TestTransport() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (answered_ < delivered_ && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::future<Reply> TestTransport::send(std::string command, Payload args, CallingView view) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    // The answer is handed back to the main thread, as the shell hands it to its view.
    Responder responder(command, [this, promise](Reply reply) {
        loop_.post([this, promise, reply = std::move(reply)]() mutable {
            // Counted before the future is fulfilled, so a test that holds its reply also sees it
            // in answered().
            ++answered_;
            promise->set_value(std::move(reply));
        });
    });
    // Counted before the post, so answered_ cannot overtake delivered_ and end the destructor's
    // wait early.
    ++delivered_;
    loop_.post([this, call = Call{std::move(command), std::move(args), std::move(view), std::move(responder)}]() mutable {
        deliver(dispatcher_, std::move(call));
    });
    return future;
}

Reply TestTransport::call(std::string command, Payload args, CallingView view, std::chrono::milliseconds deadline) {
    auto name = command;
    auto future = send(std::move(command), std::move(args), std::move(view));
    if (future.wait_for(deadline) != std::future_status::ready)
        throw std::runtime_error("no answer to " + name + " within the deadline");
    return future.get();
}

}  // namespace tarnlex::ipc
