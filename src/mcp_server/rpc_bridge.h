#pragma once
// The host bridge of the stdio executable: each call is posted to the application's private
// /mcp-rpc route, at the address and with the token of the endpoint file. The token goes only
// over a connection whose peer has proved, with the run's proof key from the same owner-only
// file, that it is the application (mcp_server/endpoint_proof.h); a program that answers on an
// address the application left never receives it.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcp_server/bridge.h"

#include "http/loopback_client.h"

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

// Each call is a coroutine on the caller's executor: it waits for the application in no thread of
// its own, and overlapping calls each take a kept connection (or open one).
class RpcBridge : public McpHostBridge {
public:
    explicit RpcBridge(RpcBridgeConfig config);

    boost::asio::awaitable<BridgeOutcome> call(std::string method, nlohmann::json params) override;

    // What the endpoint file says (read once, again when asked), with the token to send.
    struct Endpoint {
        std::string url;
        std::string token;
        std::string proof_key;
        std::string stdio_socket;  // where the application takes a handed stdio; empty: nowhere
    };
    std::expected<Endpoint, std::string> endpoint(bool reread);
    const RpcBridgeConfig& config() const { return config_; }

private:
    // Opens the connection and asks the endpoint for the proof of a fresh challenge on it; the
    // reason when it gives none.
    boost::asio::awaitable<std::optional<std::string>> prove(Endpoint target, http::LoopbackUrl url,
                                                             http::LoopbackConnection& connection);

    RpcBridgeConfig config_;
    std::mutex lock_;
    std::optional<Endpoint> endpoint_;
};

}  // namespace tarnlex::mcp_server
