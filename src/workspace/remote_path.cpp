/*
 * Tells remote workspaces from local ones and turns a RemotePath into the path the remote
 * operations take. A built-in holding "${" costs one command on the host; everything else passes
 * through unchanged. remote_chmod builds on expand_path and reports trouble only in the log.
 */
#include "workspace/remote_path.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "ssh/file_io.h"
#include "ssh/quote.h"

namespace tarnlex::workspace {
namespace {

constexpr std::string_view kWorkspaceFsLog = "tarnlex_lib::services::workspace_fs";
constexpr std::string_view kRemotePrefix = "remote:";

}  // namespace

std::string RemotePath::text() const {
    if (const auto* b = builtin()) return std::string(b->text());
    return std::get<std::string>(value_);
}

// "remote:build1" gives "build1". "remote:" gives an empty string, which still counts as a host,
// so callers test for a value and not for text.
std::optional<std::string> remote_host_id(std::string_view workspace_id) {
    if (!workspace_id.starts_with(kRemotePrefix)) return std::nullopt;
    return std::string(workspace_id.substr(kRemotePrefix.size()));
}

Fallible<std::string> resolve_remote_expr(ssh::SshConnectionPool& pool, const std::string& host_id, BuiltinExpr expr) {
    // Only our own constants come here; they are meant to be expanded by the host's shell.
    auto out = TRY(ssh::exec_capture(pool, host_id, fmt::format("printf '%s' \"{}\"", expr.text())));
    auto path = core::trim(out.stdout_text);
    // An empty result would address no file, so it is an error naming the expression.
    if (path.empty()) return std::unexpected(core::say("workspace.remote_path_unresolved", "远端解析路径失败（表达式: {expr}）", {expr.text()}));
    return path;
}

Fallible<std::string> expand_path(ssh::SshConnectionPool& pool, const std::string& host_id, const RemotePath& path) {
    const auto* builtin = path.builtin();
    // A literal has no built-in, so a caller's path containing "${" is not expanded here.
    if (builtin && builtin->text().find("${") != std::string_view::npos)
        return resolve_remote_expr(pool, host_id, *builtin);
    return path.text();
}

void remote_chmod(ssh::SshConnectionPool& pool, const std::string& host_id, const RemotePath& path,
                  std::string_view mode) {
    auto expanded = expand_path(pool, host_id, path);
    if (!expanded) return;
    // The mode goes into the command unquoted, so only the digits 0 to 7 may pass: "600" runs,
    // while "u+x" or an empty mode is logged and nothing runs.
    if (mode.empty() || !std::all_of(mode.begin(), mode.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        core::log::warn(kWorkspaceFsLog, "[remote] chmod {} {} 失败（忽略）: 权限须为八进制数字", mode, *expanded);
        return;
    }
    // "--" keeps a path with a leading dash from being read as an option. "|| true" hides chmod's
    // own failure, so the warning below is left for a command that could not be run.
    auto command = fmt::format("chmod {} -- {} 2>/dev/null || true", mode, ssh::quote_remote_path(*expanded));
    if (auto run = ssh::exec_capture(pool, host_id, command); !run)
        core::log::warn(kWorkspaceFsLog, "[remote] chmod {} {} 失败（忽略）: {}", mode, *expanded, run.error());
}

}  // namespace tarnlex::workspace
