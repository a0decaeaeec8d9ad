/*
 * Bridges a callback-style run to a coroutine. The awaiting session suspends, the run starts on
 * the blocking pool, and its envelope is dispatched back to the session's executor, where the
 * handler resumes the coroutine. A cancellation travels the other way, as a signal carried inside
 * the call.
 */
#include "mcp_host/in_process_call.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ipc/runtime.h"

namespace tarnlex::mcp_host {
namespace {

struct BlockingPoolInitiation {
    const InProcessRun& run;

    template <class Handler>
    void operator()(Handler handler, RpcReq call) const {
        // Keeps the session's executor from running out of work while the only pending step is on
        // another thread.
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            auto abandoned = std::make_shared<core::CancelSignal>();
            // Only raises the signal; the coroutine still waits until the run answers.
            slot.assign([abandoned](boost::asio::cancellation_type) { abandoned->cancel(); });
            call.abandoned = std::move(abandoned);
        }
        ipc::spawn_blocking([run = run, call = std::move(call), handler = std::move(handler), work = std::move(work), slot]() mutable {
            run(std::move(call), [handler = std::move(handler), work = std::move(work), slot](mcp_server::BridgeOutcome envelope) mutable {
                auto executor = work.get_executor();
                boost::asio::dispatch(executor, [handler = std::move(handler), envelope = std::move(envelope), slot]() mutable {
                    // Unhooked before the handler resumes, so a later cancellation of the session
                    // cannot signal this finished call.
                    if (slot.is_connected()) slot.clear();
                    handler(std::move(envelope));
                });
            });
        });
    }
};

}  // namespace

boost::asio::awaitable<mcp_server::BridgeOutcome> call_on_blocking_pool(const InProcessRun& run, RpcReq call) {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(mcp_server::BridgeOutcome)>(
        BlockingPoolInitiation{run}, boost::asio::use_awaitable, std::move(call));
}

}  // namespace tarnlex::mcp_host
