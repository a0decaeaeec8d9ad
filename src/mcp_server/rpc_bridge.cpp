#include "mcp_server/rpc_bridge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

#include "core/file_logs.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/text.h"
#include "http/client.h"
#include "http/loopback_client.h"
#include "mcp_server/endpoint_proof.h"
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

RpcBridge::RpcBridge(RpcBridgeConfig config) : config_(std::move(config)) {}

boost::asio::thread_pool& RpcBridge::pool() {
    std::call_once(pool_started_, [this] { pool_.emplace(limits::kBridgeThreads); });
    return *pool_;
}

std::shared_ptr<http::LoopbackConnection> RpcBridge::connection() {
    std::lock_guard guard(connections_lock_);
    auto& kept = connections_[std::this_thread::get_id()];
    if (!kept) kept = std::make_shared<http::LoopbackConnection>();
    return kept;
}

RpcBridge::~RpcBridge() {
    if (pool_) pool_->join();
}

boost::asio::awaitable<BridgeOutcome> RpcBridge::call(std::string method, nlohmann::json params) {
    co_return co_await boost::asio::co_spawn(pool(), post_on_pool(std::move(method), std::move(params)),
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
    auto proof_key = file.contains("proofKey") && file["proofKey"].is_string() ? file["proofKey"].get<std::string>() : "";
    // Without a key nothing could prove itself: the token is never sent blind.
    if (proof_key.empty())
        return std::unexpected(fmt::format("Tarnlex 端点文件 {} 里没有 proofKey（Tarnlex 版本与 tarnlex-mcp 不一致？重启 Tarnlex 后重试）",
                                           path.string()));
    endpoint_ = Endpoint{std::move(url), std::move(token), std::move(proof_key)};
    return *endpoint_;
}

std::optional<std::string> RpcBridge::prove(const Endpoint& target, const http::LoopbackUrl& url, http::LoopbackConnection& connection) {
    const auto challenge = new_challenge();
    if (!challenge) return std::string("无法生成随机 challenge");
    if (auto opened = connection.connect(url, limits::kHelloTimeout); !opened) return opened.error().cause;
    auto response = connection.request({.method = "GET",
                                        .path = std::string(kHelloPath),
                                        .headers = {{std::string(kChallengeHeader), *challenge}},
                                        .timeout = limits::kHelloTimeout,
                                        .max_body_bytes = limits::kHelloBodyBytes});
    if (!response) return response.error().cause;
    const auto answer = core::parse_json(response->body);
    const auto proof = answer.is_object() && answer.contains("proof") && answer["proof"].is_string() ? answer["proof"].get<std::string>() : "";
    const auto expected = endpoint_proof(target.proof_key, *challenge);
    // Equal lengths are compared without an early exit.
    unsigned char diff = proof.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < std::min(proof.size(), expected.size()); ++i) diff |= static_cast<unsigned char>(proof[i] ^ expected[i]);
    if (response->status != 200 || diff != 0) {
        (void)connection.connect(url, limits::kHelloTimeout);  // nothing that failed to prove itself is kept
        return fmt::format("HTTP {}，没有给出本次运行的证明", response->status);
    }
    return std::nullopt;
}

BridgeOutcome RpcBridge::post(const std::string& method, const nlohmann::json& params) {
    nlohmann::json body = {{"tool", method}, {"args", params}, {"source", config_.source}};
    if (config_.caller_session_id) body["caller_session_id"] = *config_.caller_session_id;
    const std::string text = core::dump_json(body, -1, core::JsonText::utf8_replaced);
    // The call goes only over a kept connection whose peer proved itself. A new connection is
    // needed at first, after the application went away and after a re-bind: then the file is
    // read again (the address may have moved), the peer of a new connection proves itself, and
    // the call is sent over it. A refusal of the token reads the file again once too.
    bool reread = false, refused_once = false;
    const auto kept = connection();
    for (std::size_t attempt = 0;; ++attempt) {
        auto target = endpoint(reread);
        if (!target) return std::unexpected(target.error());
        reread = false;
        auto url = http::parse_loopback_url(target->url);
        if (!url)
            return std::unexpected(fmt::format("Tarnlex 端点文件 {} 里的 url 不是本机的 http 地址", config_.endpoint_file.string()));
        const bool last = attempt + 1 >= limits::kBridgeAttempts;
        if (!kept->is_open_to(*url)) {
            if (last) return std::unexpected(fmt::format("连接 Tarnlex 失败（{}）：连接一再断开", url->text()));
            target = endpoint(true);
            if (!target) return std::unexpected(target.error());
            url = http::parse_loopback_url(target->url);
            if (!url)
                return std::unexpected(fmt::format("Tarnlex 端点文件 {} 里的 url 不是本机的 http 地址", config_.endpoint_file.string()));
            if (auto failed = prove(*target, *url, *kept))
                return std::unexpected(fmt::format("Tarnlex 端点 {} 未能证明自己是本机的 Tarnlex（{}），token 没有发出", url->text(),
                                                   *failed));
        }
        auto response = kept->request({.method = "POST",
                                       .path = url->path,
                                       .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + target->token}},
                                       .body = text,
                                       .timeout = limits::kRpcCallTimeout});
        if (!response) {
            // A connection the application closed before it read the call: a new one carries it.
            if (!last && response.error().kind == http::LoopbackFailure::Closed) continue;
            return std::unexpected(fmt::format("连接 Tarnlex 失败（{}）：{}", url->text(), response.error().cause));
        }
        if (response->status == 401 && !refused_once && !last) {
            refused_once = true;
            reread = true;
            continue;
        }
        auto envelope = core::parse_json(response->body);
        if (envelope.is_object() && envelope.contains("ok")) return envelope;
        return std::unexpected(fmt::format("Tarnlex 应答 HTTP {}：{}", http::status_text(response->status),
                                           core::utf8_prefix(core::lossy_utf8(response->body), limits::kQuotedBodyChars)));
    }
}

}  // namespace tarnlex::mcp_server
