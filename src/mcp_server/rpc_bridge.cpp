#include "mcp_server/rpc_bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fmt/format.h>
#include <vector>

#include "core/file_logs.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/text.h"
#include "http/client.h"
#include "mcp_server/endpoint_proof.h"
#include "mcp_server/handoff.h"
#include "mcp_server/limits.h"
#include "secrets/digest.h"

namespace tarnlex::mcp_server {

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || core::is_blank(value)) return std::nullopt;
    return core::trim(value);
}

std::string not_loopback(const std::filesystem::path& file) {
    return fmt::format("Tarnlex 端点文件 {} 里的 url 不是本机的 http 地址", file.string());
}

// The idle connections of one execution context, each with the proof key its peer proved itself
// with: an agent calls tools in bursts, and a new connection and proof per call would triple its
// round trips. They end with the context, as their sockets must.
class KeptConnections : public boost::asio::execution_context::service {
public:
    using key_type = KeptConnections;
    static inline boost::asio::execution_context::id id;
    explicit KeptConnections(boost::asio::execution_context& context) : service(context) {}

    // An idle connection to this address proved with this key, else none.
    std::unique_ptr<http::LoopbackConnection> take(const std::string& proof_key, const http::LoopbackUrl& url) {
        std::lock_guard guard(mutex_);
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (it->first != proof_key || !it->second->is_open_to(url)) continue;
            auto connection = std::move(it->second);
            idle_.erase(it);
            return connection;
        }
        return nullptr;
    }
    // Waits for one of the kBridgeCalls places of calls in flight; the guard gives it back.
    class Place {
    public:
        explicit Place(KeptConnections& owner) : owner_(&owner) {}
        Place(Place&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Place& operator=(Place&&) = delete;
        ~Place() {
            if (owner_) owner_->leave();
        }

    private:
        KeptConnections* owner_;
    };
    boost::asio::awaitable<Place> enter() {
        const auto executor = co_await boost::asio::this_coro::executor;
        for (;;) {
            std::shared_ptr<boost::asio::steady_timer> turn;
            {
                std::lock_guard guard(mutex_);
                if (in_flight_ < limits::kBridgeCalls) {
                    ++in_flight_;
                    co_return Place(*this);
                }
                turn = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
                waiting_.push_back(turn);
            }
            (void)co_await turn->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }

    void give_back(std::string proof_key, std::unique_ptr<http::LoopbackConnection> connection) {
        std::lock_guard guard(mutex_);
        if (idle_.size() >= limits::kBridgeKeptConnections) idle_.erase(idle_.begin());
        idle_.emplace_back(std::move(proof_key), std::move(connection));
    }

private:
    void leave() {
        std::lock_guard guard(mutex_);
        --in_flight_;
        if (waiting_.empty()) return;
        waiting_.front()->cancel();  // the first waiting call tries again
        waiting_.pop_front();
    }
    void shutdown() override {
        std::lock_guard guard(mutex_);
        idle_.clear();
        waiting_.clear();
    }
    std::mutex mutex_;
    std::size_t in_flight_ = 0;
    std::deque<std::shared_ptr<boost::asio::steady_timer>> waiting_;
    std::vector<std::pair<std::string, std::unique_ptr<http::LoopbackConnection>>> idle_;
};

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
    const auto socket = file.contains(handoff::kSocketMember) && file[handoff::kSocketMember].is_string()
                            ? file[handoff::kSocketMember].get<std::string>()
                            : "";
    endpoint_ = Endpoint{std::move(url), std::move(token), std::move(proof_key), socket};
    return *endpoint_;
}

boost::asio::awaitable<std::optional<std::string>> RpcBridge::prove(Endpoint target, http::LoopbackUrl url,
                                                                    http::LoopbackConnection& connection) {
    const auto challenge = new_challenge();
    if (!challenge) co_return std::string("无法生成随机 challenge");
    if (auto opened = co_await connection.connect(url, limits::kHelloTimeout); !opened) co_return opened.error().cause;
    // Made before the co_await: g++ 12 fails on a literal in a temporary held across one.
    http::LoopbackRequest hello;
    hello.method = std::string("GET");
    hello.path = std::string(kHelloPath);
    hello.headers.emplace_back(std::string(kChallengeHeader), *challenge);
    hello.timeout = limits::kHelloTimeout;
    hello.max_body_bytes = limits::kHelloBodyBytes;
    auto response = co_await connection.request(std::move(hello));
    if (!response) co_return response.error().cause;
    const auto answer = core::parse_json(response->body);
    const auto proof = answer.is_object() && answer.contains("proof") && answer["proof"].is_string() ? answer["proof"].get<std::string>() : "";
    if (response->status != 200 || !secrets::constant_time_equal(endpoint_proof(target.proof_key, *challenge), proof)) co_return fmt::format("HTTP {}，没有给出本次运行的证明", response->status);
    co_return std::nullopt;
}

// g++ 12 takes the coroutine frame's own operator delete for a mismatch here (a false warning).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<BridgeOutcome> RpcBridge::call(std::string method, nlohmann::json params) {
    nlohmann::json body = {{"tool", std::move(method)}, {"args", std::move(params)}, {"source", config_.source}};
    if (config_.caller_session_id) body["caller_session_id"] = *config_.caller_session_id;
    const std::string text = core::dump_json(body, -1, core::JsonText::utf8_replaced);
    const auto executor = co_await boost::asio::this_coro::executor;
    auto& kept = boost::asio::use_service<KeptConnections>(boost::asio::query(executor, boost::asio::execution::context));
    const auto place = co_await kept.enter();
    // The call goes only over a connection whose peer proved itself. A new connection is needed
    // at first, when every kept one is busy, after the application went away and after a
    // re-bind: then the file is read again (the address may have moved), the peer of a new
    // connection proves itself, and the call is sent over it. A refusal of the token reads the
    // file again once too.
    bool reread = false, refused_once = false;
    std::unique_ptr<http::LoopbackConnection> connection;
    std::string proved_with;
    for (std::size_t attempt = 0;; ++attempt) {
        auto target = endpoint(reread);
        if (!target) co_return std::unexpected(target.error());
        reread = false;
        auto url = http::parse_loopback_url(target->url);
        if (!url) co_return std::unexpected(not_loopback(config_.endpoint_file));
        const bool last = attempt + 1 >= limits::kBridgeAttempts;
        // A kept connection was just found open to the address (a look costs a system call).
        bool open_to_url = false;
        if (!connection) {
            connection = kept.take(target->proof_key, *url);
            proved_with = target->proof_key;
            open_to_url = connection != nullptr;
        }
        // A token goes only to the run whose key the connection's peer proved it knows.
        if (!connection || proved_with != target->proof_key || !(open_to_url || connection->is_open_to(*url))) {
            if (last) co_return std::unexpected(fmt::format("连接 Tarnlex 失败（{}）：连接一再断开", url->text()));
            target = endpoint(true);
            if (!target) co_return std::unexpected(target.error());
            url = http::parse_loopback_url(target->url);
            if (!url) co_return std::unexpected(not_loopback(config_.endpoint_file));
            connection = std::make_unique<http::LoopbackConnection>(executor);
            if (auto failed = co_await prove(*target, *url, *connection))
                co_return std::unexpected(fmt::format("Tarnlex 端点 {} 未能证明自己是本机的 Tarnlex（{}），token 没有发出", url->text(),
                                                      *failed));
            proved_with = target->proof_key;
        }
        http::LoopbackRequest post;
        post.method = std::string("POST");
        post.path = url->path;
        post.headers.emplace_back(std::string("Content-Type"), std::string("application/json"));
        post.headers.emplace_back(std::string("Authorization"), "Bearer " + target->token);
        post.body = text;
        post.timeout = limits::kRpcCallTimeout;
        auto response = co_await connection->request(std::move(post));
        if (!response) {
            // A connection the application closed before it read the call: a new one carries it.
            connection.reset();
            if (!last && response.error().kind == http::LoopbackFailure::Closed) continue;
            co_return std::unexpected(fmt::format("连接 Tarnlex 失败（{}）：{}", url->text(), response.error().cause));
        }
        if (response->status == 401 && !refused_once && !last) {
            refused_once = true;
            reread = true;
            continue;
        }
        kept.give_back(target->proof_key, std::move(connection));
        auto envelope = core::parse_json_scanned(response->body);
        if (envelope.is_object() && envelope.contains("ok")) co_return envelope;
        co_return std::unexpected(fmt::format("Tarnlex 应答 HTTP {}：{}", http::status_text(response->status),
                                              core::utf8_prefix(core::lossy_utf8(response->body), limits::kQuotedBodyChars)));
    }
}

#pragma GCC diagnostic pop

}  // namespace tarnlex::mcp_server
