#pragma once
// The MCP server and its sessions: JSON-RPC 2.0 messages in, answers out, each request on its own
// coroutine so slow tool calls overlap; transports (stdio, /mcp) only move the messages.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "mcp_server/bridge.h"
#include "mcp_server/catalogue.h"

namespace tarnlex::mcp_server {

// Fixed after creation and shared read-only by every request of its sessions.
class McpServer {
public:
    using CatalogueMaker = std::function<std::shared_ptr<const Catalogue>()>;
    McpServer(std::string name, std::shared_ptr<McpHostBridge> bridge, std::shared_ptr<const Catalogue> catalogue);
    // The catalogue made at its first use: initialize, which a new client waits for, needs none.
    McpServer(std::string name, std::shared_ptr<McpHostBridge> bridge, CatalogueMaker make_catalogue);

    const std::string& name() const { return name_; }
    McpHostBridge& bridge() const { return *bridge_; }
    const Catalogue& catalogue() const;
    // The initialize answer under the given protocol version.
    nlohmann::json server_info(std::string_view protocol_version) const;

private:
    std::string name_;
    std::shared_ptr<McpHostBridge> bridge_;
    CatalogueMaker make_catalogue_;
    mutable std::once_flag catalogue_made_;
    mutable std::shared_ptr<const Catalogue> catalogue_;
};

// The version initialize agrees on for a client's requested one.
std::string negotiate_version(std::string_view requested);

// One MCP session: what initialize agreed, and the requests in flight (a cancelled one gets no
// answer).
class McpSession {
public:
    explicit McpSession(std::shared_ptr<const McpServer> server);

    // One message as text: a parse failure is answered with the protocol's error object.
    boost::asio::awaitable<std::optional<nlohmann::json>> handle_text(std::string text);
    // One message; the answer to send, none for notifications, responses and cancelled requests.
    boost::asio::awaitable<std::optional<nlohmann::json>> handle(nlohmann::json message);
    // The answer of a message that needs no waiting, given on the caller's thread as the line to
    // send (no newline): a text that is no JSON (a discarded value), a tools/call refused by the
    // catalogue or answered at once by the bridge. None: handle() it.
    std::optional<std::string> answer_at_once(const nlohmann::json& message);

    // Empty until initialize.
    std::string protocol_version() const;
    nlohmann::json peer_info() const;

private:
    nlohmann::json initialize(const nlohmann::json& params);
    boost::asio::awaitable<nlohmann::json> answer(const std::string& method, const nlohmann::json& params);
    void note_cancelled(const nlohmann::json& params);

    std::shared_ptr<const McpServer> server_;
    mutable std::mutex lock_;
    std::string version_;
    nlohmann::json peer_;
    std::set<std::string> in_flight_;  // request ids as JSON text
    std::set<std::string> cancelled_;
};

// A JSON-RPC error object for a request id.
nlohmann::json error_reply(const nlohmann::json& id, int code, std::string message, nlohmann::json data = nullptr);
// An answer as the line a stream transport sends (no newline).
std::string reply_line(const nlohmann::json& answer);

}  // namespace tarnlex::mcp_server
