#pragma once
// The host bridge of the stdio executable: each call is posted to the application's private
// /mcp-rpc route, at the address and with the token of the endpoint file. The token goes only
// over a connection whose peer has proved, with the run's proof key from the same owner-only
// file, that it is the application (mcp_server/endpoint_proof.h); a program that answers on an
// address the application left never receives it.
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mcp_server/bridge.h"

namespace tarnlex::http {
class LoopbackConnection;
struct LoopbackUrl;
}

namespace tarnlex::mcp_server {

// The endpoint file of the default instance, in the data folder all instances share.
inline constexpr std::string_view kEndpointFileName = "mcp-rpc.json";

struct RpcBridgeConfig {
    std::filesystem::path endpoint_file;
    std::optional<std::string> token;              // else the file's
    std::optional<std::string> caller_session_id;  // the agent session that started the bridge
    std::string source = "tarnlex-mcp";
};

// From TARNLEX_RPC_ENDPOINT (else the default instance's file), TARNLEX_TOKEN and
// TARNLEX_SESSION_ID; blank variables count as unset. None when no data folder can be found.
std::optional<RpcBridgeConfig> rpc_bridge_config_from_env();

class RpcBridge : public McpHostBridge {
public:
    explicit RpcBridge(RpcBridgeConfig config);
    ~RpcBridge() override;

    boost::asio::awaitable<BridgeOutcome> call(std::string method, nlohmann::json params) override;

private:
    struct Endpoint {
        std::string url;
        std::string token;
        std::string proof_key;
    };
    // A coroutine of its own, not a lambda: g++ 12 destroys a lambda coroutine's moved captures twice.
    boost::asio::awaitable<BridgeOutcome> post_on_pool(std::string method, nlohmann::json params);
    BridgeOutcome post(const std::string& method, const nlohmann::json& params);
    std::expected<Endpoint, std::string> endpoint(bool reread);
    // Opens a new connection and asks the endpoint for the proof of a fresh challenge on it; the
    // reason when it gives none (the connection is then dropped).
    std::optional<std::string> prove(const Endpoint& target, const http::LoopbackUrl& url, http::LoopbackConnection& connection);

    RpcBridgeConfig config_;
    std::mutex lock_;
    std::optional<Endpoint> endpoint_;
    // The kept-alive connection of the calling thread: an agent calls tools in bursts, and a new
    // loopback connection per call would double each call's round trips. One per thread, so the
    // connection a peer proved itself on is the one the thread's call then goes over.
    std::shared_ptr<http::LoopbackConnection> connection();
    std::mutex connections_lock_;
    std::map<std::thread::id, std::shared_ptr<http::LoopbackConnection>> connections_;
    // The requests block; they wait here, not on the protocol's thread. Started by the first
    // call: an agent's client starts the bridge to ask for its tools, and threads cost the start.
    boost::asio::thread_pool& pool();
    std::once_flag pool_started_;
    std::optional<boost::asio::thread_pool> pool_;
};

}  // namespace tarnlex::mcp_server
