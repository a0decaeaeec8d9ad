#pragma once
// The MCP server component: the protocol core every agent meets, through the stdio bridge or the
// application's /mcp service. It does no work of its own: each tool call and resource request
// goes through the one host bridge, and what comes back is only rendered here.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <memory>
#include <string>

namespace tarnlex::mcp_server {

// A reply envelope ({"ok": true, "data"} or {"ok": false, "kind", "error"}), or the text of a
// failure on the way to the application (only a bridge that crosses a transport has those).
using BridgeOutcome = std::expected<nlohmann::json, std::string>;

// A tool's result: one text content and whether it reports a failure.
struct ToolResult {
    std::string text;
    bool is_error = false;
    // The text already written as a JSON string (json_string_of), when the tool kept it so.
    std::shared_ptr<const std::string> json_text = nullptr;
};

// The text as a JSON string, quotes included; text that is not UTF-8 has its faults replaced.
std::string json_string_of(std::string_view text);

// The one way to the application. Calls of one server overlap, so implementations take
// concurrent calls.
class McpHostBridge {
public:
    virtual ~McpHostBridge() = default;
    virtual boost::asio::awaitable<BridgeOutcome> call(std::string method, nlohmann::json params) = 0;
    // The result of a tool call the application gives on the caller's thread without waiting (a
    // read of the database whose locks are free), as render_outcome would make it of call()'s
    // envelope; none: it needs call().
    virtual std::optional<ToolResult> call_at_once(const std::string& method, const nlohmann::json& params);
};
nlohmann::json tool_result_json(const ToolResult& result);
// The JSON-RPC answer carrying a tool's result as one line of text, written straight from the
// result: the text dump_json makes of {"jsonrpc", "id", "result": tool_result_json(result)}.
std::string tool_reply_line(const nlohmann::json& id, const ToolResult& result);

// An envelope as a tool result: data as pretty JSON, anything else "[kind] error".
ToolResult render_outcome(const BridgeOutcome& outcome);
// An envelope as a value: data on success, else the failure text (an internal error).
std::expected<nlohmann::json, std::string> unwrap_outcome(const BridgeOutcome& outcome);

// Calls the bridge and renders its answer as a tool result; never fails as a request.
boost::asio::awaitable<ToolResult> bridge_call(McpHostBridge& bridge, std::string method, nlohmann::json params);
// Calls the bridge for a value (the resource requests); failures as their text.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> unwrap_bridge_reply(McpHostBridge& bridge,
                                                                                      std::string method,
                                                                                      nlohmann::json params);

}  // namespace tarnlex::mcp_server
