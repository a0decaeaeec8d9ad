/*
 * Turns the outcome of a bridge call into a tool result, or into its bare data, and writes the
 * JSON-RPC reply. An outcome can fail in two layers: the call gave an error text and no envelope,
 * or the envelope does not report success. Both render_outcome and unwrap_outcome test the layers
 * in that order, since the envelope exists only when the call succeeded.
 */
#include "mcp_server/bridge.h"

#include "core/json_utils.h"
#include "core/text.h"

namespace tarnlex::mcp_server {

namespace {

// Only a boolean true counts; a missing "ok", 1 or "true" is a failure.
bool is_success(const nlohmann::json& envelope) {
    if (!envelope.is_object()) return false;
    auto ok = envelope.find("ok");
    return ok != envelope.end() && ok->is_boolean() && ok->get<bool>();
}

std::string text_member(const nlohmann::json& envelope, const char* key, const char* fallback) {
    if (!envelope.is_object()) return fallback;
    auto it = envelope.find(key);
    return it != envelope.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// "[kind] error", with the defaults that make a bare failure read "[error] 未知错误".
std::string failure_text(const nlohmann::json& envelope) {
    // Kind "timeout" with error "no reply" reads "[timeout] no reply", the tag form
    // split_error_kind takes apart.
    return "[" + text_member(envelope, "kind", "error") + "] " + text_member(envelope, "error", "未知错误");
}

// The reference points into `envelope` or at a static null, so the envelope must outlive its use.
// Callers check is_success first.
const nlohmann::json& data_of(const nlohmann::json& envelope) {
    static const nlohmann::json none;
    auto it = envelope.find("data");
    return it == envelope.end() ? none : *it;
}

}  // namespace

std::optional<ToolResult> McpHostBridge::call_at_once(const std::string&, const nlohmann::json&) { return std::nullopt; }

// Has the shape of the "result" member that tool_reply_line writes by hand; keep the two in step.
nlohmann::json tool_result_json(const ToolResult& result) {
    return {{"content", nlohmann::json::array({{{"type", "text"}, {"text", result.text}}})},
            {"isError", result.is_error}};
}

namespace {
void append_json_string_of(std::string& out, std::string_view text) {
    if (core::is_valid_utf8(text)) core::append_json_string(out, text);
    else out += core::dump_json(nlohmann::json(text), -1, core::JsonText::utf8_replaced);
}
}  // namespace

std::string json_string_of(std::string_view text) {
    std::string out;
    // Room for the two quotes and some escapes: 800 bytes reserve 902. More escapes just grow the
    // string.
    out.reserve(text.size() + text.size() / 8 + 2);
    append_json_string_of(out, text);
    return out;
}

// `json_text` goes in verbatim, so it must already be a quoted, escaped JSON string such as
// json_string_of returns.
std::string tool_reply_line(const nlohmann::json& id, const ToolResult& result) {
    std::string line = core::dump_json(id, -1, core::JsonText::utf8_replaced);
    // The members in the order the value model sorts them into.
    const std::size_t text_room = result.json_text ? result.json_text->size() : result.text.size() + result.text.size() / 8;
    // The fixed pieces and the quotes take at most 88 bytes, within the 96.
    line.reserve(line.size() + text_room + 96);
    // The line holds only the id so far, so the insert shifts little.
    line.insert(0, "{\"id\":");
    line += ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":";
    if (result.json_text) line += *result.json_text;
    else append_json_string_of(line, result.text);
    line += ",\"type\":\"text\"}],\"isError\":";
    line += result.is_error ? "true}}" : "false}}";
    return line;
}

ToolResult render_outcome(const BridgeOutcome& outcome) {
    if (!outcome) return {outcome.error(), true};
    if (!is_success(*outcome)) return {failure_text(*outcome), true};
    // Keys come out sorted (the value model keeps them so); text past ASCII stays as it is.
    return {core::dump_json(data_of(*outcome), 2, core::JsonText::utf8_replaced), false};
}

// The data is copied out, so it does not depend on `outcome` afterwards.
std::expected<nlohmann::json, std::string> unwrap_outcome(const BridgeOutcome& outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    if (!is_success(*outcome)) return std::unexpected(failure_text(*outcome));
    return data_of(*outcome);
}

// `method` and `params` are taken by value so the coroutine owns them across the suspension;
// `bridge` is a reference and must outlive it.
boost::asio::awaitable<ToolResult> bridge_call(McpHostBridge& bridge, std::string method, nlohmann::json params) {
    co_return render_outcome(co_await bridge.call(std::move(method), std::move(params)));
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> unwrap_bridge_reply(McpHostBridge& bridge,
                                                                                      std::string method,
                                                                                      nlohmann::json params) {
    co_return unwrap_outcome(co_await bridge.call(std::move(method), std::move(params)));
}

}  // namespace tarnlex::mcp_server
