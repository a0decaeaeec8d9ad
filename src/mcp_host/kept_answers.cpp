#include "mcp_host/kept_answers.h"

#include "core/json_utils.h"
#include "core/local_time.h"
#include "mcp_host/tool_dispatch.h"
#include "mcp_server/bridge.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {

namespace {

// Each part after its length, so no part's text can pass for another's.
void add_part(std::string& key, std::string_view part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
}

std::string local_date() { return core::local_now_text("%Y-%m-%d"); }

std::string key_of(const RpcReq& call, const TokenScope& scope, const std::string& date) {
    std::string key;
    add_part(key, call.tool);
    add_part(key, call.caller_session_id ? "@" + *call.caller_session_id : std::string("-"));
    // A full token's scope is none, a scoped one's its workspaces, in their set's order.
    add_part(key, scope ? "scoped" : "full");
    if (scope)
        for (const auto& workspace : *scope) add_part(key, workspace);
    add_part(key, core::dump_json(call.args, -1, core::JsonText::utf8_replaced));
    add_part(key, date);
    return key;
}

ToolAnswer made(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    auto text = tool_text_dispatch(state, call, scope);
    if (!text) return std::unexpected(std::move(text.error()));
    auto json_string = mcp_server::json_string_of(*text);
    return std::make_shared<const database::KeptText>(database::KeptText{std::move(*text), std::move(json_string)});
}

}  // namespace

ToolAnswer kept_answer(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    const auto& tools = text_tools();
    const auto tool = tools.find(call.tool);
    if (tool == tools.end() || !state.db) return made(state, call, scope);
    // The date before and after: an answer made across midnight is not kept under either.
    const std::string date = tool->second.reads_local_date ? local_date() : std::string();
    const std::string key = key_of(call, scope, date);
    auto& kept = state.db->kept_texts();
    auto look = kept.look(*state.db, key);
    if (look.kept) return look.kept;
    auto answer = made(state, call, scope);
    if (answer && look.mark && (!tool->second.reads_local_date || local_date() == date)) kept.keep(key, *look.mark, *answer);
    return answer;
}

}  // namespace tarnlex::mcp_host
