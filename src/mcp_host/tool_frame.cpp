/*
 * Wraps what a tool produced into reply JSON, reads call arguments by exact type, and turns
 * callers away by token scope. Argument reads go through arg_of, so arguments that are no JSON
 * object read as empty and a value of the wrong type reads as absent. The gates return a failure
 * to hand back, or nothing when the call may go on. The functions keep no state between calls, but
 * arg_of hands out a pointer into the caller's JSON.
 */
#include "mcp_host/tool_frame.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "core/text.h"
#include "sessions/session_edits.h"

namespace tarnlex::mcp_host {

nlohmann::json reply_envelope(ToolOutcome outcome) {
    if (outcome) {
        nlohmann::json envelope = nlohmann::json::object();
        envelope["ok"] = true;
        envelope["data"] = std::move(*outcome);
        return envelope;
    }
    // error() may be read only here, once the success branch has returned; on a success it would
    // be undefined.
    return {{"ok", false}, {"kind", outcome.error().kind}, {"error", outcome.error().message}};
}

ToolFailure split_error_kind(std::string_view text) {
    // Tried in this order; the first that prefixes the text wins.
    static constexpr std::array<std::string_view, 7> kTagged = {kind::kNotFound, kind::kTimeout, kind::kDenied,
                                                                kind::kBlocked,  kind::kApproval, kind::kUnsupported,
                                                                kind::kError};
    // "[timeout]  no reply" gives kind "timeout" and message "no reply". "[auth] x" has no entry
    // in the list, so it stays whole under kind "error". The returned kind views a constant, not
    // `text`, so it outlives the input.
    for (auto tagged : kTagged) {
        const std::string tag = fmt::format("[{}]", tagged);
        if (!text.starts_with(tag)) continue;
        // Leading white space goes, trailing stays: trim with a sentinel at the end.
        std::string rest = core::trim_unicode(std::string(text.substr(tag.size())) + "\x01");
        // Drops the sentinel. A bare "[denied]" leaves just the sentinel, so there is a character
        // to pop and the message ends up empty.
        rest.pop_back();
        return {tagged, std::move(rest)};
    }
    return {kind::kError, std::string(text)};
}

// The pointer is valid only while `args` lives unchanged. A key holding JSON null gives a non-null
// pointer, so callers still test the type.
const nlohmann::json* arg_of(const nlohmann::json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::expected<std::string, ToolFailure> require_str_arg(const nlohmann::json& args, std::string_view key) {
    const auto* value = arg_of(args, key);
    if (value && value->is_string() && !core::trim_unicode(value->get_ref<const std::string&>()).empty())
        return value->get<std::string>();
    return tool_failure(kind::kError, fmt::format("缺少必填参数 {}", key));
}

std::expected<std::string, ToolFailure> ok_or_failure(std::optional<std::string> text, ToolFailure failure) {
    if (text) return std::move(*text);
    return std::unexpected(std::move(failure));
}

std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key) {
    const auto* value = arg_of(args, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::uint64_t> count_arg(const nlohmann::json& args, std::string_view key) {
    const auto* value = arg_of(args, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    // Parsed non-negative integers arrive as unsigned; this branch takes signed values built in
    // code. -3 falls through and counts as absent.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

std::optional<bool> flag_arg(const nlohmann::json& args, std::string_view key) {
    const auto* value = arg_of(args, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::uint32_t limit_arg(const nlohmann::json& args, std::uint32_t fallback, std::uint32_t cap) {
    auto given = count_arg(args, "limit");
    // The fallback is returned without the cap. Otherwise, with a cap of 50, 0 becomes 1 and 200
    // becomes 50.
    if (!given) return fallback;
    auto low = static_cast<std::uint32_t>(*given);
    return std::min(std::max<std::uint32_t>(low, 1), cap);
}

ToolFailure missing_arg(std::string_view key) { return {kind::kError, fmt::format("缺少 {} 参数", key)}; }

ToolFailure store_failure(const AppError& error) { return {kind::kError, error.display()}; }

// Accepts null so that the result of arg_of can be passed straight in.
bool has_number_arg(const nlohmann::json* value) { return value && value->is_number(); }

bool scope_admits_local(const TokenScope& scope) { return !scope || scope->contains("local"); }

// An empty scope gives an empty list, not "local": only an absent scope means full access.
std::vector<std::string> scope_workspaces(const TokenScope& scope) {
    if (!scope) return {"local"};
    return {scope->begin(), scope->end()};
}

std::optional<ToolFailure> deny_scoped_local_read(const TokenScope& scope) {
    if (scope_admits_local(scope)) return std::nullopt;
    return ToolFailure{kind::kDenied, std::string(kLocalReadOutOfScope)};
}

Fallible<std::vector<sessions::RecentProject>> local_recent_projects(database::Database& db) {
    return core::as_message(sessions::list_recent_projects(db, "local"));
}

// Stricter than deny_scoped_local_read: a scope that names "local" is refused as well.
std::optional<ToolFailure> deny_scoped_project_tools(const TokenScope& scope) {
    if (!scope) return std::nullopt;
    return ToolFailure{kind::kDenied, "project_* 工具需完整作用域 token（per-install）；scoped token 不可跨项目读写磁盘"};
}

std::optional<ToolFailure> deny_scoped_task_tools(const TokenScope& scope) {
    if (!scope) return std::nullopt;
    return ToolFailure{
        kind::kDenied,
        "当前 MCP 连接用的是【受限作用域 token】，出于安全不允许它启动 / 扫描任意本机项目进程。项目任务类工具（list/scan/"
        "resolve_and_start_task、start_agent_session）需要【完整作用域 token】（per-install 全权 token）。请让用户在 Tarnlex"
        "「设置 → MCP / 远程接入」里改用全权 token 接入本会话，再重连 tarnlex 后重试。"};
}

}  // namespace tarnlex::mcp_host
