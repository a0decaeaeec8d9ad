#include "mcp_host/handed_stdio.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <fmt/format.h>
#include <fcntl.h>
#include <list>
#include <vector>
#include <unistd.h>

#include "core/json_utils.h"
#include "core/log.h"
#include "ipc/runtime_asio.h"
#include "mcp_host/auth.h"
#include "mcp_host/host_call.h"
#include "mcp_host/in_process_call.h"
#include "mcp_host/limits.h"
#include "mcp_host/log_target.h"
#include "mcp_host/rpc_route.h"
#include "mcp_host/tool_dispatch.h"
#include "mcp_server/limits.h"
#include "mcp_server/line_splitter.h"
#include "mcp_server/server.h"
#include "mcp_server/stdio.h"
#include "mcp_server/tool_catalogue.h"
#include "secrets/digest.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Strand = asio::strand<asio::any_io_executor>;

// The application behind a handed stdio's server: each call as POST /mcp-rpc would run it for
// the bridge's token, checked again at every call (a named token may be revoked meanwhile).
class HandoffBridge final : public mcp_server::McpHostBridge {
public:
    HandoffBridge(std::shared_ptr<const RouteState> route, HandoffHello hello)
        : route_(std::move(route)), hello_(std::move(hello)), token_hash_(secrets::sha256_hex(hello_.token)), run_([route = route_, token = hello_.token](RpcReq call, EnvelopeDone done) {
              auto caller = resolve_rpc_caller(*route, token, call);
              if (!caller) return done(core::parse_json(caller.error().body));
              host_call_async(*route->state, std::move(call), caller->scope, caller->audit_source,
                              [route, done = std::move(done)](ToolOutcome outcome) mutable {
                                  done(rpc_envelope(instance_id_json(*route->state), std::move(outcome)));
                              });
          }) {}

    asio::awaitable<mcp_server::BridgeOutcome> call(std::string method, json params) override {
        // The reads behind resources and prompts run at once here too.
        if (auto outcome = mcp_host::call_at_once(*route_, hello_.token, request(method, params)))
            co_return rpc_envelope(instance_id_json(*route_->state), std::move(*outcome));
        co_return co_await call_on_blocking_pool(run_, request(std::move(method), std::move(params)));
    }

    // As on the route: a call that can run at once for a caller known at once does, here.
    std::optional<mcp_server::ToolResult> call_at_once(const std::string& method, const json& params) override {
        auto answer = call_text_at_once(*route_, hello_.token, request(method, params), &token_hash_);
        if (!answer) return std::nullopt;
        // What render_outcome makes of the envelope call() answers.
        if (!*answer) return mcp_server::ToolResult{fmt::format("[{}] {}", answer->error().kind, answer->error().message), true};
        const auto& kept = **answer;
        // The line takes the JSON string the answer keeps, written once when it was made.
        return mcp_server::ToolResult{kept->text, false, std::shared_ptr<const std::string>(kept, &kept->json_string)};
    }

private:
    RpcReq request(std::string method, json params) const {
        return RpcReq{std::move(method), std::move(params), hello_.source, hello_.caller_session_id, nullptr};
    }

    std::shared_ptr<const RouteState> route_;
    HandoffHello hello_;
    // The session's token is the same at every call: hashed once for its lookups.
    std::string token_hash_;
    InProcessRun run_;
};

// What a request still in flight when a stop gives the stdio back is answered with: it may still
// finish in the application, so sending it again could do it twice.
class StoppedBridge final : public mcp_server::McpHostBridge {
public:
    asio::awaitable<mcp_server::BridgeOutcome> call(std::string, json) override {
        co_return std::unexpected(fmt::format("Tarnlex 已停止：这次调用没能在 {} 秒内完成，结果未知",
                                              std::chrono::duration_cast<std::chrono::seconds>(limits::kHandedStdioStopWait).count()));
    }
};

// The server a bridge would run itself, on the way to the application that needs no hop.
std::shared_ptr<const mcp_server::McpServer> server_for(std::shared_ptr<const RouteState> route, HandoffHello hello) {
    std::string name = hello.name;
    return std::make_shared<const mcp_server::McpServer>(std::move(name), std::make_shared<HandoffBridge>(std::move(route), std::move(hello)),
                                                         &mcp_server::tool_catalogue);
}

class Served final : public HandedStdio, public std::enable_shared_from_this<Served> {
public:
    Served(std::shared_ptr<const RouteState> route, HandoffHello hello, int control, int in, int out, std::function<void()> ended)
        : strand_(asio::make_strand(ipc::runtime_pool())),
          control_(strand_),
          input_(strand_),
          output_(strand_),
          changed_(strand_),
          in_mode_(::fcntl(in, F_GETFL)),
          out_mode_(::fcntl(out, F_GETFL)),
          name_(hello.name),
          session_(server_for(std::move(route), std::move(hello))),
          ended_signal_(std::move(ended)) {
        boost::system::error_code ec;
        control_.assign(asio::local::stream_protocol(), control, ec);
        if (ec) ::close(control);
        input_.assign(in, ec);
        if (ec) ::close(in);
        output_.assign(out, ec);
        if (ec) ::close(out);
        else output_.non_blocking(true, ec);
    }

    void start() {
        asio::post(strand_, [self = shared_from_this()] {
            // A descriptor the runtime cannot wait for (one that is no pipe nor socket) ends it.
            if (!self->control_.is_open() || !self->input_.is_open() || !self->output_.is_open()) return self->end_now();
            asio::co_spawn(self->strand_, self->read_input(), asio::detached);
            asio::co_spawn(self->strand_, self->watch_control(), asio::detached);
        });
    }

    void give_back(std::function<void()> given_back) override {
        asio::post(strand_, [self = shared_from_this(), given_back = std::move(given_back)]() mutable {
            if (self->ended_) return given_back();
            self->given_back_.push_back(std::move(given_back));
            if (self->stopping_) return;
            self->stopping_ = true;
            boost::system::error_code ignored;
            self->input_.cancel(ignored);
            asio::co_spawn(self->strand_, self->stop_flow(), asio::detached);
        });
    }

private:
    struct InFlight {
        std::string line;  // answered as stopped when its answer does not come in time
        asio::cancellation_signal cancel;
        bool given_up = false;
    };

    asio::awaitable<void> read_input() {
        auto self = shared_from_this();
        auto on_line = [this](std::string line) { start_request(std::move(line)); };
        auto on_too_large = [this] { queue(mcp_server::line_too_large_reply()); };
        for (bool at_end = false;;) {
            // A line at a time, so the caps hold within a chunk of many lines too.
            do {
                // A client that does not take its answers, or a burst of requests, waits here.
                while (!ended_ && !stopping_ && (queued_ > limits::kHandedOutputBytes || in_flight_.size() >= mcp_server::limits::kHandedCalls))
                    co_await wait_change(std::chrono::steady_clock::time_point::max());
                if (ended_ || stopping_) co_return;
                const auto end = unfed_.find('\n');
                const auto line = unfed_.substr(0, end == std::string_view::npos ? end : end + 1);
                unfed_.remove_prefix(line.size());
                lines_.feed(line, on_line, on_too_large);
            } while (!unfed_.empty());
            if (at_end) {
                // The client's input ended: its last line needs no newline.
                input_ended_ = true;
                lines_.finish(on_line, on_too_large);
                settle();
                co_return;
            }
            auto [ec, got] = co_await input_.async_read_some(asio::buffer(chunk_), asio::as_tuple(asio::use_awaitable));
            if (ended_) co_return;
            unfed_ = std::string_view(chunk_.data(), got);
            if (ec == asio::error::operation_aborted || stopping_) co_return;
            at_end = static_cast<bool>(ec);
        }
    }

    void start_request(std::string line) {
        json message = core::parse_json_scanned(line);
        // Most calls are reads answered here and now, without a coroutine or another thread.
        if (auto answer = session_.answer_at_once(message)) return queue_line(std::move(*answer));
        auto entry = in_flight_.emplace(in_flight_.end());
        entry->line = std::move(line);
        asio::co_spawn(strand_, session_.handle(std::move(message)),
                       asio::bind_cancellation_slot(entry->cancel.slot(), [self = shared_from_this(), entry](std::exception_ptr error,
                                                                                                         std::optional<json> answer) {
                           const bool given_up = entry->given_up;
                           self->in_flight_.erase(entry);
                           if (self->ended_ || given_up) return self->settle();
                           if (error) core::log::error(kLogTarget, "交给 Tarnlex 的 stdio 上一个请求意外失败");
                           else if (answer) self->queue(*answer);
                           self->settle();
                       }));
    }

    void queue(const json& answer) { queue_line(mcp_server::reply_line(answer)); }

    void queue_line(std::string line) {
        line += '\n';
        std::size_t written = 0;
        if (outgoing_.empty() && !writing_ && !taking_back_) {
            // Nothing is waiting: the line goes out now as far as the pipe takes it, and only
            // the rest waits for the writer.
            boost::system::error_code ec;
            written = output_.write_some(asio::buffer(line), ec);
            if (written == line.size()) return;
        }
        queued_ += line.size();
        if (outgoing_.empty()) front_written_ = written;
        outgoing_.push_back(std::move(line));
        if (!writing_ && !taking_back_) {
            writing_ = true;
            asio::co_spawn(strand_, write_out(), asio::detached);
        }
    }

    asio::awaitable<void> write_out() {
        auto self = shared_from_this();
        while (!outgoing_.empty() && !ended_ && !taking_back_) {
            // Piece by piece, so a stop knows how much of the front answer the client has.
            auto [ec, written] = co_await output_.async_write_some(asio::buffer(outgoing_.front()) + front_written_, asio::as_tuple(asio::use_awaitable));
            if (ended_) break;
            front_written_ += written;
            if (ec == asio::error::operation_aborted && taking_back_) break;
            if (ec) {
                // Nobody reads the answers any more: they are dropped, the session goes on to
                // the end of its input.
                outgoing_.clear();
                queued_ = 0;
                front_written_ = 0;
                break;
            }
            if (front_written_ < outgoing_.front().size()) continue;
            front_written_ = 0;
            queued_ -= outgoing_.front().size();
            outgoing_.pop_front();
            changed_.cancel();
        }
        writing_ = false;
        settle();
    }

    // Something a waiter may wait for happened; and the end when everything read was answered.
    void settle() {
        changed_.cancel();
        if (input_ended_ && in_flight_.empty() && outgoing_.empty() && !writing_ && !ended_ && !stopping_)
            finish({{"end", "done"}}, {});
    }

    asio::awaitable<void> wait_change(std::chrono::steady_clock::time_point until) {
        changed_.expires_at(until);
        (void)co_await changed_.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    // The bridge sends nothing after its hello: the end of its connection, or anything on it, is
    // its end (killed, or gone by itself).
    asio::awaitable<void> watch_control() {
        auto self = shared_from_this();
        std::array<char, 1> byte;
        (void)co_await control_.async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable));
        if (!ended_) end_now();
    }

    asio::awaitable<void> stop_flow() {
        auto self = shared_from_this();
        using Clock = std::chrono::steady_clock;
        const auto answered_by = Clock::now() + limits::kHandedStdioStopWait;
        while (!ended_ && !in_flight_.empty() && Clock::now() < answered_by) co_await wait_change(answered_by);
        if (ended_) co_return;
        // What is still in flight is given up and answered as the bridge answers a call whose
        // application went away; an answer that comes later is dropped.
        mcp_server::McpSession stopped(std::make_shared<const mcp_server::McpServer>(name_, std::make_shared<StoppedBridge>(),
                                                                                    &mcp_server::tool_catalogue));
        std::vector<std::string> given_up;
        for (auto& entry : in_flight_) {
            entry.given_up = true;
            entry.cancel.emit(asio::cancellation_type::terminal);
            given_up.push_back(entry.line);
        }
        for (auto& line : given_up)
            if (auto answer = co_await stopped.handle_text(std::move(line)); answer && !ended_) queue(*answer);
        // The answers not yet written go back too, for the bridge to write before anything else:
        // the write under way is cancelled, and what it took is counted, so the client's output
        // stays whole lines. A cancelled write completes at once.
        taking_back_ = true;
        boost::system::error_code ignored;
        output_.cancel(ignored);
        while (!ended_ && writing_) co_await wait_change(Clock::time_point::max());
        if (!ended_) give_back_now();
    }

    // The end after a stop, with the answers unsent: the client's input had ended too, or the
    // input read and not yet taken up goes back, in the order it came.
    void give_back_now() {
        std::string unsent;
        for (auto& line : outgoing_) unsent += std::string_view(line).substr(std::exchange(front_written_, 0));
        json unsent_size = unsent.size();
        if (input_ended_) return finish({{"end", "done"}, {"unsent", unsent_size}}, std::move(unsent));
        std::string rest = lines_.pending();
        rest += unfed_;
        json resume = {{"end", "resume"}, {"rest", rest.size()}, {"dropping", lines_.too_large()}, {"unsent", unsent_size}};
        finish(std::move(resume), rest + unsent);
    }

    // Closes the descriptors, given back as they were, and tells the bridge how it ended.
    void finish(json message, std::string rest) {
        close_stdio();
        std::string text = core::dump_json(message) + "\n" + rest;
        auto sent = std::make_shared<std::string>(std::move(text));
        asio::async_write(control_, asio::buffer(*sent), [self = shared_from_this(), sent](auto, auto) { self->close_control(); });
    }

    void end_now() {
        close_stdio();
        close_control();
    }

    void close_stdio() {
        if (ended_) return;
        ended_ = true;
        for (auto& entry : in_flight_) entry.cancel.emit(asio::cancellation_type::terminal);
        outgoing_.clear();
        queued_ = 0;
        boost::system::error_code ignored;
        if (input_.is_open()) {
            if (in_mode_ >= 0) ::fcntl(input_.native_handle(), F_SETFL, in_mode_);
            input_.close(ignored);
        }
        if (output_.is_open()) {
            if (out_mode_ >= 0) ::fcntl(output_.native_handle(), F_SETFL, out_mode_);
            output_.close(ignored);
        }
        changed_.cancel();
    }

    void close_control() {
        boost::system::error_code ignored;
        control_.close(ignored);
        if (ended_signal_) std::exchange(ended_signal_, nullptr)();
        for (auto& given_back : std::exchange(given_back_, {})) given_back();
    }

    Strand strand_;
    asio::local::stream_protocol::socket control_;
    asio::posix::stream_descriptor input_, output_;
    asio::steady_timer changed_;
    int in_mode_, out_mode_;
    std::string name_;
    mcp_server::McpSession session_;
    std::function<void()> ended_signal_;
    std::vector<std::function<void()>> given_back_;
    mcp_server::LineSplitter lines_;
    std::array<char, 64 * 1024> chunk_;
    std::string_view unfed_;  // of chunk_: read, not yet given to lines_
    std::list<InFlight> in_flight_;
    std::deque<std::string> outgoing_;
    std::size_t queued_ = 0, front_written_ = 0;
    bool writing_ = false, taking_back_ = false, input_ended_ = false, stopping_ = false, ended_ = false;
};

}  // namespace

std::shared_ptr<HandedStdio> serve_handed_stdio(std::shared_ptr<const RouteState> route, HandoffHello hello, int control, int in,
                                                int out, std::function<void()> ended) {
    auto served = std::make_shared<Served>(std::move(route), std::move(hello), control, in, out, std::move(ended));
    served->start();
    return served;
}

}  // namespace tarnlex::mcp_host
