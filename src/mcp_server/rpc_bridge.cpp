#include "mcp_server/rpc_bridge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fmt/format.h>

#include "core/file_logs.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/text.h"
#include "http/client.h"
#include "mcp_server/limits.h"

namespace tarnlex::mcp_server {

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || core::is_blank(value)) return std::nullopt;
    return core::trim(value);
}

}  // namespace

std::optional<RpcBridgeConfig> rpc_bridge_config_from_env() {
    RpcBridgeConfig config;
    if (auto file = env_text("TARNLEX_RPC_ENDPOINT")) {
        config.endpoint_file = *file;
    } else {
        auto data = core::app_data_dir();
        if (!data) return std::nullopt;
        config.endpoint_file = *data / kEndpointFileName;
    }
    config.token = env_text("TARNLEX_TOKEN");
    config.caller_session_id = env_text("TARNLEX_SESSION_ID");
    return config;
}

RpcBridge::RpcBridge(RpcBridgeConfig config)
    : config_(std::move(config)), connections_(std::make_shared<http::ConnectionPool>()), pool_(limits::kBridgeThreads) {}

RpcBridge::~RpcBridge() { pool_.join(); }

boost::asio::awaitable<BridgeOutcome> RpcBridge::call(std::string method, nlohmann::json params) {
    co_return co_await boost::asio::co_spawn(pool_, post_on_pool(std::move(method), std::move(params)),
                                             boost::asio::use_awaitable);
}

boost::asio::awaitable<BridgeOutcome> RpcBridge::post_on_pool(std::string method, nlohmann::json params) {
    co_return post(method, params);
}

std::expected<RpcBridge::Endpoint, std::string> RpcBridge::endpoint(bool reread) {
    std::lock_guard guard(lock_);
    if (endpoint_ && !reread) return *endpoint_;
    const auto& path = config_.endpoint_file;
    auto text = core::read_file(path);
    if (!text)
        return std::unexpected(fmt::format("读不到 Tarnlex 端点文件 {}（{}）—— Tarnlex 没在运行？", path.string(),
                                           text.error().message()));
    auto file = core::parse_json(*text);
    auto url = file.is_object() && file.contains("url") && file["url"].is_string() ? file["url"].get<std::string>() : "";
    if (url.empty()) return std::unexpected(fmt::format("Tarnlex 端点文件 {} 里没有 url", path.string()));
    std::string token = config_.token.value_or("");
    if (token.empty() && file.contains("token") && file["token"].is_string()) token = file["token"].get<std::string>();
    endpoint_ = Endpoint{std::move(url), std::move(token)};
    return *endpoint_;
}

BridgeOutcome RpcBridge::post(const std::string& method, const nlohmann::json& params) {
    nlohmann::json body = {{"tool", method}, {"args", params}, {"source", config_.source}};
    if (config_.caller_session_id) body["caller_session_id"] = *config_.caller_session_id;
    const std::string text = core::dump_json(body, -1, core::JsonText::utf8_replaced);
    // The file is read again only when the address it gave fails: the application may have moved
    // to another port after a re-bind. One retry.
    for (int attempt = 0;; ++attempt) {
        auto target = endpoint(attempt > 0);
        if (!target) return std::unexpected(target.error());
        http::Request request{.method = "POST", .url = target->url};
        request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + target->token}};
        request.body = text;
        request.timeout = limits::kRpcCallTimeout;
        request.connections = connections_;
        auto response = http::send(request);
        if (!response) {
            if (attempt == 0 && response.error().kind == http::ErrorKind::Connect) continue;
            return std::unexpected(fmt::format("连接 Tarnlex 失败（{}）：{}", http::redact_url(target->url),
                                               response.error().cause()));
        }
        auto envelope = core::parse_json(response->body);
        if (envelope.is_object() && envelope.contains("ok")) return envelope;
        return std::unexpected(fmt::format("Tarnlex 应答 HTTP {}：{}", http::status_text(response->status),
                                           core::utf8_prefix(core::lossy_utf8(response->body), limits::kQuotedBodyChars)));
    }
}

}  // namespace tarnlex::mcp_server
