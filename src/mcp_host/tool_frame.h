#pragma once
// What every MCP tool shares: the call record, the caller's scope, the outcome and its reply
// envelope, the failure kinds, and the argument helpers and scope gates the tools use.
#include <expected>
#include <nlohmann/json.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_signal.h"
#include "core/error.h"

namespace tarnlex::database {
class Database;
}
namespace tarnlex::sessions {
struct RecentProject;
}

namespace tarnlex::mcp_host {

// One tool call as a channel received it.
struct RpcReq {
    std::string tool;
    nlohmann::json args;  // null when absent; anything but an object reads as no arguments
    std::string source = "unknown";
    std::optional<std::string> caller_session_id;
    // Set by the channel when its caller goes away before the answer (the connection closed);
    // a tool that waits on a child abandons it then. Null: the channel cannot tell.
    std::shared_ptr<const core::CancelSignal> abandoned;
};

// Absent: full scope. Present: the workspace ids ("local", "remote:<hostId>") a named token is
// limited to.
using TokenScope = std::optional<std::set<std::string>>;

// The words a failure may carry; an agent reads them to decide whether to retry.
namespace kind {
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kNotFound = "notfound";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kApproval = "approval";
inline constexpr std::string_view kUnsupported = "unsupported";
}  // namespace kind

struct ToolFailure {
    std::string_view kind;  // one of kind::*
    std::string message;
};

// Success with its data, or a failure with kind and message.
using ToolOutcome = std::expected<nlohmann::json, ToolFailure>;
// A tool's data as its text, as dump_json(data, 2, JsonText::utf8_replaced) writes it; or why not.
using ToolText = std::expected<std::string, ToolFailure>;

inline std::unexpected<ToolFailure> tool_failure(std::string_view kind, std::string message) {
    return std::unexpected(ToolFailure{kind, std::move(message)});
}

// {"ok": true, "data"} or {"ok": false, "kind", "error"}; data is moved in (a page of a transcript
// is large).
nlohmann::json reply_envelope(ToolOutcome outcome);

// A failure text of another area that may begin with a kind tag ("[timeout] ..."): the tag gives
// the kind and is stripped with the blanks after it; untagged text is kind "error" as it is.
ToolFailure split_error_kind(std::string_view text);

// The text of a key that is a JSON string not blank once trimmed (returned untrimmed), else the
// failure "缺少必填参数 <key>".
std::expected<std::string, ToolFailure> require_str_arg(const nlohmann::json& args, std::string_view key);
// The value of a key of an object, or null when args is no object or lacks the key.
const nlohmann::json* arg_of(const nlohmann::json& args, std::string_view key);
// The text, or the prepared failure when there is none.
std::expected<std::string, ToolFailure> ok_or_failure(std::optional<std::string> text, ToolFailure failure);
// Arguments by exact key and JSON type; a value of another type counts as absent.
std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key);
// A non-negative JSON integer (5.0 is no integer).
std::optional<std::uint64_t> count_arg(const nlohmann::json& args, std::string_view key);
std::optional<bool> flag_arg(const nlohmann::json& args, std::string_view key);
// A `limit`: absent gives the default; else its low 32 bits, 0 read as 1, at most `cap`.
std::uint32_t limit_arg(const nlohmann::json& args, std::uint32_t fallback, std::uint32_t cap);
// The failure of a missing required argument: "缺少 <key> 参数".
ToolFailure missing_arg(std::string_view key);
// The display text of another area's failure as kind "error".
ToolFailure store_failure(const AppError& error);

// True only for a present JSON number (the coordinates of the browser tools).
bool has_number_arg(const nlohmann::json* value);
// True for full scope, else only when the scope names "local".
bool scope_admits_local(const TokenScope& scope);
// The workspace ids a caller may read: "local" for full scope, else the scope's own.
std::vector<std::string> scope_workspaces(const TokenScope& scope);
// A failure of kind "denied" when the scope lacks this machine: its snippets, memories and
// statistics belong to no other workspace.
std::optional<ToolFailure> deny_scoped_local_read(const TokenScope& scope);
// The recent projects of the local workspace.
Fallible<std::vector<sessions::RecentProject>> local_recent_projects(database::Database& db);

// The gates of the project tools and of the task and agent-session tools: a failure of kind
// "denied" for a scoped token, none for full scope.
std::optional<ToolFailure> deny_scoped_project_tools(const TokenScope& scope);
std::optional<ToolFailure> deny_scoped_task_tools(const TokenScope& scope);

// The refusal of this machine's own records to a token scoped elsewhere.
inline constexpr std::string_view kLocalReadOutOfScope = "当前 token 的作用域不含本机（local），不能读取本机数据";

// The refusal of a session outside a scoped token's workspaces.
inline constexpr std::string_view kSessionOutOfScope = "该会话不在当前 token 的作用域内";

}  // namespace tarnlex::mcp_host
