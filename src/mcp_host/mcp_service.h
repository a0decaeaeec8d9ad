#pragma once
// The /mcp streamable-HTTP service of one endpoint run: an initialize opens an MCP session with a
// server of its own, whose bridge runs each tool in process through host_call; later requests
// name the session and present the token that opened it. Sessions end with the run. A GET opens
// the session's event stream: the server sends nothing unasked, so it carries keep-alive comments
// only, until the session or the run ends or the client goes.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/server.h"
#include "mcp_host/auth.h"
#include "mcp_host/limits.h"

namespace tarnlex::mcp_server {
class Catalogue;
class McpSession;
}
namespace tarnlex::startup {
struct AppState;
}

namespace tarnlex::mcp_host {

class McpService {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // The application's tool catalogue unless another is given (tests).
    McpService(std::shared_ptr<const startup::AppState> state, std::string entry_name,
               std::shared_ptr<const mcp_server::Catalogue> catalogue = nullptr, Clock clock = {},
               std::chrono::milliseconds keep_alive = limits::kMcpStreamKeepAlive);
    ~McpService();
    McpService(const McpService&) = delete;
    McpService& operator=(const McpService&) = delete;

    // One request that passed the bearer gate; answered on the runtime.
    void handle(http::ServerRequest request, McpCaller caller, http::ReplySender reply);
    // Open sessions (the self-check reports them).
    std::size_t sessions() const;

private:
    class EventStream;
    struct Entry {
        std::shared_ptr<mcp_server::McpSession> session;
        std::string token_hash;
        std::chrono::steady_clock::time_point last_used;
        std::shared_ptr<EventStream> stream;  // the open GET stream, one per session
    };
    void open_stream(const http::ServerRequest& request, const McpCaller& caller, http::ReplySender reply);
    // Ends the entry's stream; called under the lock as entries go.
    static void end_stream(Entry& entry);
    std::shared_ptr<mcp_server::McpSession> open_session(const McpCaller& caller, std::string& id);
    // The session a request names, or the refusal.
    std::expected<std::shared_ptr<mcp_server::McpSession>, http::ServerReply> find_session(
        const http::ServerRequest& request, const McpCaller& caller);

    std::shared_ptr<const startup::AppState> state_;
    std::string entry_name_;
    std::shared_ptr<const mcp_server::Catalogue> catalogue_;
    Clock clock_;
    std::chrono::milliseconds keep_alive_;
    mutable std::mutex lock_;
    std::map<std::string, Entry> sessions_;
};

}  // namespace tarnlex::mcp_host
