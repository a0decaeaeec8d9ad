/*
 * Keeps a loopback HTTP server running on a thread of its own. loop() calls run_once(), which sets
 * everything up, starts the server and then blocks until the server's end callback fills
 * end_reason_; a returned text means wait and run again, nothing means the task was stopped.
 * stop() and interrupt() come from other threads and meet the run through mutex_, which guards
 * stopping_, server_ and end_reason_. Requests take another path, through the handler of
 * endpoint_routes(), which answers quick ones in place and moves blocking work to a pool. What
 * others may read of a run goes into the slots.
 */
#include "mcp_host/endpoint_task.h"

#include <fmt/format.h>
#include <limits>

#include "core/log.h"
#include "ipc/runtime.h"
#include "mcp_host/audit_log.h"
#include "mcp_host/endpoint_file.h"
#include "mcp_host/handoff_listener.h"
#include "mcp_host/install_token.h"
#include "mcp_host/named_tokens.h"
#include "mcp_server/endpoint_proof.h"
#include "mcp_host/limits.h"
#include "mcp_host/local_request.h"
#include "mcp_host/client_entry.h"
#include "mcp_host/log_target.h"
#include "mcp_host/mcp_service.h"
#include "mcp_host/rpc_route.h"
#include "platform/credential_store.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {
namespace {

// HTTP requires a 405 to name the permitted methods in its Allow header.
http::ServerReply method_not_allowed(std::string_view allowed) {
    auto reply = http::ServerReply::text(405, "Method Not Allowed");
    reply.headers.emplace_back("allow", std::string(allowed));
    return reply;
}

// A route state made without the service (tools that serve only the private route).
http::ServerReply mcp_service_absent() {
    return http::ServerReply::text(501, "the streamable-http MCP service is not available here");
}

}  // namespace

// The two bases are 20 apart and a range spans 16 ports, so the ranges of a development and a
// release build never overlap and both can run side by side.
std::uint16_t base_port(std::string_view identifier) {
    return is_dev_name(identifier) ? limits::kDevBasePort : limits::kReleaseBasePort;
}

// With base 47800 and instance 18 the offset is 18 % 16 = 2, giving 47802 to 47815, then 47800 and
// 47801. Instances 2 and 18 therefore start at the same port, and the later one moves on to the
// next free one. Without an instance the order starts at the base.
std::vector<std::uint16_t> candidate_ports(std::uint16_t base, std::optional<std::uint32_t> instance) {
    const std::uint32_t offset = instance ? *instance % limits::kCandidatePorts : 0;
    std::vector<std::uint16_t> ports;
    for (std::uint32_t i = 0; i < limits::kCandidatePorts; ++i)
        ports.push_back(static_cast<std::uint16_t>(base + (i + offset) % limits::kCandidatePorts));
    return ports;
}

// A candidate that cannot be bound is passed over whatever the cause, and its error text is
// dropped; only the error of the last attempt, on a system-chosen port, reaches the caller.
Fallible<http::Listener> bind_endpoint(std::uint16_t base, std::optional<std::uint32_t> instance) {
    for (auto port : candidate_ports(base, instance))
        if (auto listener = http::bind_listener("127.0.0.1", port, endpoint_listen_options())) return std::move(*listener);
    core::log::warn(kLogTarget, "MCP 约定端口段 [{}, {}) 全被占用，回退随机端口（sidecar 仍可经 endpoint 文件连接）", base,
                    base + limits::kCandidatePorts);
    // Port 0 lets the system choose, so the real number has to be read from the listener
    // afterwards.
    auto any = http::bind_listener("127.0.0.1", 0, endpoint_listen_options());
    if (!any) return std::unexpected(fmt::format("绑定 127.0.0.1 失败: {}", any.error()));
    return any;
}

http::ServerOptions endpoint_server_options() {
    http::ServerOptions options;
    options.body_limit = limits::kMaxBodyBytes;
    return options;
}

http::ListenOptions endpoint_listen_options() { return {.own_thread = true}; }

// The handler and the jobs it queues share ownership of the route state, so a job still waiting in
// the pool keeps it alive after the run has ended. Each branch moves the reply away and returns at
// once, as a request gets a single answer.
http::RequestHandler endpoint_routes(std::shared_ptr<const RouteState> route) {
    return [route = std::move(route)](http::ServerRequest request, http::ReplySender reply) {
        const std::string path = request.path;
        // Every route of ours, the proof and the health check under /mcp-rpc/ included: a page
        // under a rebound name must not even get the proof of a challenge it sends.
        if (path == "/mcp-rpc" || path.starts_with("/mcp-rpc/") || path == "/mcp" || path.starts_with("/mcp/"))
            if (auto refused = refuse_foreign_request(request)) return std::move(reply).send(std::move(*refused));
        if (path == "/mcp-rpc") {
            if (request.method != "POST") return std::move(reply).send(method_not_allowed("POST"));
            // Token lookups and the tools block: the blocking pool runs them. A small body is read
            // here, and a call that can be answered without waiting is (its audit row is only
            // queued): the way to the pool and back woke two threads, which cost more than such a call.
            if (request.body.size() > limits::kAtOnceBodyBytes) {
                // Here even the decoding is left to the pool. A body of exactly kAtOnceBodyBytes
                // still counts as small and takes the path below.
                ipc::spawn_blocking([route, request = std::move(request), reply = std::move(reply)]() mutable {
                    rpc_call_handler(*route, request, [reply = std::move(reply)](http::ServerReply answer) mutable {
                        std::move(reply).send(std::move(answer));
                    });
                });
                return;
            }
            // A failed decode carries the finished error reply, which is sent as it is.
            auto call = decode_rpc_request(request);
            if (!call) return std::move(reply).send(std::move(call.error()));
            // The call is lent here, not moved: when no immediate answer comes back, the same
            // decoded call goes on to the pool below.
            if (auto answer = rpc_call_at_once(*route, request, *call)) return std::move(reply).send(std::move(*answer));
            ipc::spawn_blocking([route, request = std::move(request), call = std::move(*call), reply = std::move(reply)]() mutable {
                run_rpc_call(*route, request, std::move(call), [reply = std::move(reply)](http::ServerReply answer) mutable {
                    std::move(reply).send(std::move(answer));
                });
            });
            return;
        }
        if (path == mcp_server::kHelloPath) {
            if (request.method != "GET") return std::move(reply).send(method_not_allowed("GET"));
            return std::move(reply).send(hello_handler(*route, request));
        }
        if (path == "/mcp-rpc/health") {
            if (request.method != "GET") return std::move(reply).send(method_not_allowed("GET"));
            return std::move(reply).send(health_handler(*route, request));
        }
        // The slash matters: "/mcp/x" belongs to the service, while "/mcpx" falls through to the
        // 404.
        if (path == "/mcp" || path.starts_with("/mcp/")) {
            // The token lookup blocks; the service then answers on the runtime.
            ipc::spawn_blocking([route, request = std::move(request), reply = std::move(reply)]() mutable {
                // The token is checked before the service is looked for, so a caller without a
                // valid one gets the authentication error and does not learn whether the service
                // exists.
                auto caller = bearer_auth(*route, request);
                if (!caller) return std::move(reply).send(std::move(caller.error()));
                if (!route->mcp) return std::move(reply).send(mcp_service_absent());
                route->mcp->handle(std::move(request), std::move(*caller), std::move(reply));
            });
            return;
        }
        std::move(reply).send(http::ServerReply::text(404, "Not Found"));
    };
}

// Quick failures in a row give 1, 2, 5, 10 and 30 s, then 30 s again, as the index is held at the
// last entry. A run of at least kHealthyRun gives 1 s and leaves count_ at 1, so a quick failure
// right after it waits 2 s.
std::chrono::seconds RebindBackoff::next(std::chrono::seconds run_elapsed) {
    const std::size_t index = run_elapsed < limits::kHealthyRun ? count_ : 0;
    count_ = index + 1;
    return limits::kRebindWaits[std::min(index, limits::kRebindWaits.size() - 1)];
}

// wait_for answers the predicate's value, true when stopped, hence the negation. The predicate is
// tested before waiting, so a stop that came earlier returns false at once, and a spurious wake-up
// does not shorten the wait.
bool SteadyEndpointClock::sleep_for(std::chrono::seconds d) {
    std::unique_lock lock(mutex_);
    return !cv_.wait_for(lock, d, [&] { return stopped_; });
}

void SteadyEndpointClock::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
}

// The slots are held by reference and must outlive the task and its thread.
EndpointTask::EndpointTask(EndpointConfig config, EndpointSlots& slots, std::shared_ptr<EndpointClock> clock)
    : config_(std::move(config)), slots_(slots), clock_(std::move(clock)) {}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined here.
// After an explicit stop() nothing is left to join.
EndpointTask::~EndpointTask() { stop(); }

// thread_ is not guarded by mutex_, so start() and stop() must not be called at the same time.
void EndpointTask::start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
}

// stopping_ is set first, so that a run still setting up gives up before it serves. Then whichever
// wait the thread is in is ended, the server's or the clock's, and only then can the join return.
// It must not be called on the task's own thread, for example from on_bound, since a thread cannot
// join itself.
void EndpointTask::stop() {
    std::shared_ptr<http::Server> server;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // The copy keeps the server alive for the stop() call below, even if run_once() resets
        // server_ in between.
        server = server_;
    }
    if (server) server->stop();
    clock_->stop();
    if (thread_.joinable()) thread_.join();
    flush_audit();  // the last calls' rows reach the disk before the process ends
}

// Leaves stopping_ alone, so run_once() returns a failure text and loop() counts a restart and
// waits like after any other failure. It answers false while a run is still setting up, as server_
// is set only once the server starts.
bool EndpointTask::interrupt() {
    std::lock_guard lock(mutex_);
    if (!server_) return false;
    server_->stop();
    return true;
}

bool EndpointTask::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

std::optional<std::string> EndpointTask::run_once() {
    const auto& state = *config_.state;
    const auto instance = state.instance.named ? std::optional<std::uint32_t>(state.instance.number) : std::nullopt;
    // Read again at every run, so a token replaced in the store takes effect now.
    auto store = config_.open_store ? config_.open_store() : nullptr;
    auto token = resolve_install_token(install_token_place(state.app_data_dir, instance, config_.identifier), store.get());
    // The store is needed only for the lookup and is let go here, not held for as long as the
    // server runs.
    store.reset();
    if (!token) return token.error();

    auto listener = bind_endpoint(base_port(config_.identifier), instance);
    if (!listener) return listener.error();
    const auto port = listener->port();
    if (port == 0) return std::string("读取绑定端口失败");
    // Built from the port really bound, which may lie outside the candidates after the fallback.
    const auto url = rpc_url_of(port);
    const auto mcp_url = mcp_url_of(port);
    // Local bridges hand their stdio over here; without it they post every call, as before.
    auto socket_path = handoff_socket_path(state);
    // A failure here does not end the run: stdio_socket then stays empty, and both the published
    // address and the endpoint file go without it.
    auto handoff = socket_path ? HandoffListener::listen(*socket_path) : std::unexpected(socket_path.error());
    if (!handoff) core::log::warn(kLogTarget, "stdio 交接的本地套接字不可用（{}），本地 sidecar 改走 HTTP-RPC", handoff.error());
    std::optional<std::filesystem::path> stdio_socket;
    if (handoff) stdio_socket = (*handoff)->path();
    slots_.publish({url, port, stdio_socket});
    slots_.set_install_token(*token);

    // A new proof key each run: a program that answered on an old address knows no current one.
    auto proof_key = new_token_text();
    if (!proof_key) return proof_key.error();
    slots_.set_proof_key(*proof_key);
    // The port is already bound when the file names it, so a reader is never sent to a port this
    // run has yet to claim.
    auto file = write_endpoint_file(state, url, mcp_url, *token, *proof_key, stdio_socket);
    if (!file) return file.error();  // the listener closes as it goes
    core::log::info(kLogTarget, "MCP 端点 —— sidecar 私有 HTTP-RPC：{} / 标准 streamable-http：{}（凭据写入 {}）", url,
                    mcp_url, file->string());
    remove_legacy_instance_files(state);
    // Runs on this thread before the server starts, so a slow callback delays serving.
    if (config_.on_bound) config_.on_bound(port);

    // Sessions belong to this run: after a re-bind clients initialize again.
    auto service = std::make_shared<McpService>(config_.state, entry_name(config_.identifier));
    // A weak pointer, so the slot does not keep an ended run's service alive; once that is gone
    // the count is 0. It has to be taken before the service is moved into the route state below.
    slots_.set_mcp_sessions([weak = std::weak_ptr<McpService>(service)] {
        auto alive = weak.lock();
        return alive ? alive->sessions() : std::size_t{0};
    });
    auto route = std::make_shared<const RouteState>(RouteState{config_.state, *token, std::move(service), *proof_key});
    if (handoff) (*handoff)->start(route);
    {
        // The check and the start share one locking. stop() therefore either sets stopping_ first,
        // and the run leaves here, or comes later and finds server_ to stop; a gap between the two
        // would let a server start that nobody ends.
        std::lock_guard lock(mutex_);
        if (stopping_) return std::nullopt;
        // Cleared before the start, or the previous run's reason would end the wait below at once.
        // The callback needs mutex_ too, so its reason cannot arrive before this reset.
        end_reason_.reset();
        slots_.update_status([](McpRuntimeStatus& s) { s.serving = true; });
        server_ = http::Server::start(std::move(*listener), endpoint_routes(std::move(route)), endpoint_server_options(),
                                      [this](std::optional<std::string> why) {
                                          std::lock_guard ended(mutex_);
                                          // Two optionals are nested: the outer one says the
                                          // server has ended, the inner one holds the error if
                                          // there was one. An end without an error still fills the
                                          // outer one and so wakes the wait.
                                          end_reason_ = std::move(why);
                                          server_ended_.notify_all();
                                      });
    }
    std::optional<std::string> reason;
    {
        std::unique_lock lock(mutex_);
        server_ended_.wait(lock, [&] { return end_reason_.has_value(); });
        reason = std::move(*end_reason_);
        // From here on interrupt() answers false.
        server_.reset();
    }
    // The stdios this run served go back to their bridges, which go on over the next run's route.
    if (handoff) (*handoff)->stop();
    // Withdrawn before the back-off wait, so readers are not given an address where nothing
    // listens.
    slots_.unpublish();
    // Tells stop() from interrupt(): both end the server, but only the former should keep loop()
    // from running again.
    if (stopping()) return std::nullopt;
    if (reason) return fmt::format("HTTP 服务器已停止: {}", *reason);
    return std::string("HTTP 服务器意外退出（没有报错）");
}

void EndpointTask::loop() {
    RebindBackoff backoff;
    while (!stopping()) {
        // The time covers the whole of run_once(), its set-up included.
        const auto started = clock_->now();
        auto failure = run_once();
        if (!failure) break;
        // Whole seconds, rounded down: with a healthy run of 60 s, one of 59.9 s counts as 59 and
        // is still a quick failure.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - started);
        slots_.update_status([&](McpRuntimeStatus& s) {
            s.serving = false;
            // Stays at the maximum instead of wrapping round to 0.
            if (s.restarts < std::numeric_limits<std::uint32_t>::max()) ++s.restarts;
            s.last_error = *failure;
        });
        const auto wait = backoff.next(elapsed);
        core::log::warn(kLogTarget,
                        "MCP 本地 RPC 端点已停止（{}），已服务 {}s；{}s 后自动重绑（外置 AI 客户端期间连不上，不影响 App 本身）",
                        *failure, elapsed.count(), wait.count());
        if (!clock_->sleep_for(wait)) break;
    }
    // A stopped run leaves the loop before the update above, so serving is cleared here. restarts
    // and last_error stay as they were, as a stop is no failure.
    slots_.update_status([](McpRuntimeStatus& s) { s.serving = false; });
}

}  // namespace tarnlex::mcp_host
