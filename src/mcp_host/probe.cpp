/*
 * Judges whether the published endpoint really answers on loopback, and words each kind of failure
 * for the person reading it. A pass takes the endpoint and install token from the slots, sends one
 * GET, checks status, JSON and instance number in that order, then folds the verdict into the
 * shared runtime status. The failure count kept there decides what is logged and when the page
 * hears of it. The call blocks its thread until the reply or the deadline.
 */
#include "mcp_host/probe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <limits>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/say.h"
#include "http/client.h"
#include "http/loopback_client.h"
#include "ipc/events.h"
#include "mcp_host/limits.h"
#include "mcp_host/log_target.h"

namespace tarnlex::mcp_host {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string connect_failure(const std::string& reason) {
    return core::say("mcp.check.connect_failed", "建连失败（{reason}）—— 端口没人监听，或本机安全软件拦了 127.0.0.1 回环", {reason});
}

// The text names the limit, so a caller that used another one must pass it; transport_failure has
// only the error and falls back to the default.
std::string timed_out(const std::string& reason, std::chrono::seconds timeout = limits::kProbeTimeout) {
    return core::say("mcp.check.timed_out",
                     "{seconds}s 内无响应（{reason}）—— 端口能连上，但端点的 HTTP 服务没在处理请求，或回环被安全软件黑洞了",
                     {std::to_string(timeout.count()), reason});
}

// GET <rpc url>/health over a connection of its own, within `timeout` in all. It goes
// through the loopback connection, not the system's client: that one would start libcurl, and
// OpenSSL with it, in a run that needs neither, only to knock on our own port once a minute.
std::expected<http::LoopbackReply, std::string> get_health(const PublishedEndpoint& endpoint, const std::string& token,
                                                          std::chrono::seconds timeout) {
    const auto url = http::parse_loopback_url(endpoint.url + "/health");
    if (!url) return std::unexpected(connect_failure(endpoint.url));
    // Everything the coroutine captures by reference lives on this stack. That holds because run()
    // below drives it on this thread and returns only once it has finished.
    asio::io_context io(1);
    http::LoopbackConnection connection(io.get_executor());
    const auto deadline = Clock::now() + timeout;
    // What remains of the one deadline, so connecting and asking share it: with 5 s in all and 1.2
    // s spent connecting, the request gets 3.8 s. It never drops below 1 ms, so a spent deadline
    // still gives a positive timeout.
    const auto left = [&] { return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()), std::chrono::milliseconds(1)); };
    // Stays in place if the coroutine ends by an exception, which `detached` drops; the caller
    // then still gets an error.
    std::expected<http::LoopbackReply, http::LoopbackError> answer = std::unexpected(http::LoopbackError{http::LoopbackFailure::Other, "not run"});
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        if (auto connected = co_await connection.connect(*url, left()); !connected) {
            answer = std::unexpected(connected.error());
            co_return;
        }
        http::LoopbackRequest request;
        request.method = "GET";
        request.path = url->path;
        request.headers = {{"Authorization", "Bearer " + token}};
        request.timeout = left();
        // Another program may hold the port, so the size of its reply is bounded.
        request.max_body_bytes = limits::kProbeAnswerBytes;
        answer = co_await connection.request(std::move(request));
    }, asio::detached);
    io.run();
    if (answer) return std::move(*answer);
    // The clock is asked before the error's kind: a connect that used up the whole time counts as
    // a timeout, not as a refused connection.
    if (Clock::now() >= deadline) return std::unexpected(timed_out(answer.error().cause, timeout));
    if (answer.error().kind == http::LoopbackFailure::Connect) return std::unexpected(connect_failure(answer.error().cause));
    return std::unexpected(answer.error().cause);
}

nlohmann::json health_event(const McpRuntimeStatus& status) {
    return {{"serving", status.serving},
            {"probeFailures", status.probe_failures},
            {"lastProbeError", status.last_probe_error ? nlohmann::json(*status.last_probe_error) : nlohmann::json(nullptr)}};
}

}  // namespace

std::string transport_failure(const http::Error& error) {
    switch (error.kind) {
        case http::ErrorKind::Connect: return connect_failure(error.cause());
        case http::ErrorKind::Timeout: return timed_out(error.cause());
        default: return error.cause();
    }
}

std::string instance_label(std::optional<std::uint32_t> instance) {
    return instance ? fmt::format("#{}", *instance) : core::say("mcp.check.default_instance", "默认");
}

std::expected<void, std::string> probe_endpoint(const PublishedEndpoint& endpoint, const std::string& token,
                                                std::optional<std::uint32_t> own_instance, std::chrono::seconds timeout) {
    auto response = get_health(endpoint, token, timeout);  // direct: a proxy must never see the loopback probe
    if (!response) return std::unexpected(response.error());
    if (response->status == 401)
        return std::unexpected(
            core::say("mcp.check.own_token_refused", "自己的 install token 被判无效 —— 端口被另一个 Tarnlex 实例占用"));
    if (response->status != 200)
        return std::unexpected(core::say("mcp.check.port_taken", "HTTP {status}，端口多半被别的服务占了",
                                         {http::status_text(response->status)}));
    nlohmann::json body;
    try {
        body = core::parse_json_or_throw(response->body);
    } catch (const std::exception& e) {
        return std::unexpected(core::say("mcp.check.answer_not_json", "响应不是 JSON（{reason}）", {e.what()}));
    }
    std::optional<std::uint32_t> theirs;
    // Absent, null, negative or too large all read as none, the default instance. Without the
    // range check 4294967297 would be cut to 1 and could pass for instance 1.
    if (auto it = body.find("instance_id"); body.is_object() && it != body.end() && it->is_number_unsigned() &&
                                            it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        theirs = it->get<std::uint32_t>();
    // Two empty values are equal, so a default instance accepts an answer without a number, while
    // none against 2 is a mismatch.
    if (theirs != own_instance)
        return std::unexpected(core::say("mcp.check.answered_by", "应答来自实例 {theirs} 而非本实例 {own}",
                                         {instance_label(theirs), instance_label(own_instance)}));
    return {};
}

void probe_pass(EndpointSlots& slots, std::optional<std::uint32_t> own_instance) {
    const auto endpoint = slots.published();
    const auto token = slots.install_token();
    if (!endpoint || !token) return;  // not started yet: nothing to judge
    const auto result = probe_endpoint(*endpoint, *token, own_instance);
    std::uint32_t before = 0;
    // The old count is taken inside the update that changes it, for the comparisons below.
    const auto after = slots.update_status([&](McpRuntimeStatus& s) {
        before = s.probe_failures;
        if (result) {
            s.last_probe_ok = std::chrono::steady_clock::now();
            s.probe_failures = 0;
            s.last_probe_error.reset();
        } else {
            // Stops at the maximum, since wrapping to 0 would read as a recovery.
            if (s.probe_failures < std::numeric_limits<std::uint32_t>::max()) ++s.probe_failures;
            s.last_probe_error = result.error();
        }
    });
    if (before != 0 && after.probe_failures == 0) core::log::info(kLogTarget, "MCP 端点回环探活恢复正常");
    if (!result && (after.probe_failures == 1 || after.probe_failures % limits::kProbeLogEvery == 0))
        core::log::warn(kLogTarget, "MCP 端点回环探活失败（连续第 {} 次）：{}。外置客户端此刻可能连不上；此日志限频（首次 + 每第 10 次）",
                        after.probe_failures, result.error());
    // Only crossing zero counts as a change: 0 to 1 and 3 to 0 emit, 1 to 2 does not.
    if ((before == 0) != (after.probe_failures == 0)) ipc::emit("mcp-health-changed", health_event(slots.status()));
}

}  // namespace tarnlex::mcp_host
