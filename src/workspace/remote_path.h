#pragma once
// Where a file lies on a remote host, typed so that no caller text ever becomes shell code: a
// built-in expression is our own constant (it may name variables the host resolves), anything
// else is a literal path, quoted as one word with only a leading "~"/"$HOME" left expandable.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/agent_tools.h"
#include "core/error.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::workspace {

// A path expression written in our own code, such as "${KIMI_CODE_HOME:-$HOME/.kimi-code}/mcp.json".
// The constructor only accepts constants, so a value from outside cannot become one.
class BuiltinExpr {
public:
    template <std::size_t N>
    consteval BuiltinExpr(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: implicit on purpose
    // A text built at compile time (remote_tool_path); only a static array can be held.
    template <std::size_t N>
    consteval explicit BuiltinExpr(const std::array<char, N>& text) : text_(text.data(), N - 1) {}
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

// A string literal as a template argument.
template <std::size_t N>
struct PathTail {
    char text[N];
    consteval PathTail(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit on purpose
};

template <const core::AgentTool& Tool, PathTail Tail>
inline constexpr auto kRemoteToolPathText = [] {
    std::array<char, Tool.remote_home.size() + sizeof(Tail.text)> out{};
    std::copy(Tool.remote_home.begin(), Tool.remote_home.end(), out.begin());
    std::copy_n(Tail.text, sizeof(Tail.text), out.begin() + Tool.remote_home.size());
    return out;
}();

// The tool's remote home followed by tail ("/auth.json"), as one built-in expression.
template <const core::AgentTool& Tool, PathTail Tail = "">
consteval BuiltinExpr remote_tool_path() {
    return BuiltinExpr(kRemoteToolPathText<Tool, Tail>);
}

// A remote file address: a built-in expression or a literal path.
class RemotePath {
public:
    RemotePath(BuiltinExpr expr) : value_(expr) {}  // NOLINT: implicit on purpose
    static RemotePath literal(std::string path) { return RemotePath(std::move(path)); }

    bool is_builtin() const { return std::holds_alternative<BuiltinExpr>(value_); }
    // The expression or the path as written (for messages).
    std::string text() const;
    const BuiltinExpr* builtin() const { return std::get_if<BuiltinExpr>(&value_); }

private:
    explicit RemotePath(std::string path) : value_(std::move(path)) {}
    std::variant<BuiltinExpr, std::string> value_;
};

// "remote:<host>" gives the host id (possibly empty); anything else, "local" included, none.
std::optional<std::string> remote_host_id(std::string_view workspace_id);

// The host's own value of a built-in expression (one command: printf of the expression).
Fallible<std::string> resolve_remote_expr(ssh::SshConnectionPool& pool, const std::string& host_id, BuiltinExpr expr);

// The path to hand to the remote file operations: a built-in expression holding "${" is resolved
// on the host first; other built-ins and every literal path are returned as written (the remote
// file operations quote them).
Fallible<std::string> expand_path(ssh::SshConnectionPool& pool, const std::string& host_id, const RemotePath& path);

// chmod <mode> on the host; never fails (a failed run is logged, a failed chmod ignored). The mode
// is octal digits ("600").
void remote_chmod(ssh::SshConnectionPool& pool, const std::string& host_id, const RemotePath& path,
                  std::string_view mode);

}  // namespace tarnlex::workspace
