/*
 * Builds tmux command lines and runs them on a remote host through run_line, judging the outcome
 * by the merged output or the exit status. Functions that take a host demand a live connection
 * before they send a tmux command, so a lost connection is reported as an error and not as an
 * absent session. Session names pass through session_word before they reach the shell.
 */
#include "remote/tmux.h"

#include "core/say.h"
#include "core/text.h"
#include "ssh/file_io.h"
#include "ssh/quote.h"

namespace tarnlex::remote {

namespace {


// The trailing space lets the result be spliced straight before a subcommand; with legacy set,
// tmux falls back to its default socket.
std::string socket_args(bool legacy) { return legacy ? "" : "-L varnhold "; }

// Session names never hold an apostrophe (ours are made without one); the rest is one word.
std::string session_word(std::string name) {
    std::erase(name, '\'');
    return ssh::shell_quote(name);
}


}  // namespace

Result<RunResult> run_line(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& line,
                           bool with_path) {
    const auto out = TRY(core::as_result(with_path ? ssh::exec_with_path(pool, host_id, line) : ssh::exec_capture(pool, host_id, line)));
    RunResult r{out.stdout_text + out.stderr_text, std::nullopt};
    // A negative code leaves the status empty, and an empty optional is unequal to 0, so callers
    // that test for 0 count it as no success.
    if (out.exit_code >= 0) r.exit_status = static_cast<std::uint32_t>(out.exit_code);
    return r;
}

std::vector<std::string> parse_tmux_sessions(std::string_view output) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        auto line = core::trim(output.substr(start, end - start));
        if (!line.empty() && line.starts_with(kTmuxPrefix)) names.push_back(line);
        // Steps past the newline: with the lines varnhold-a and foo, the first ends at 10 and the
        // next starts at 11. A last line without a newline puts start beyond the size, which also
        // ends the loop.
        start = end + 1;
    }
    return names;
}

Result<std::vector<std::string>> list_tmux_sessions(ssh::SshConnectionPool& pool, const std::string& host_id,
                                                    bool legacy) {
    if (!pool.has_connection(host_id)) return std::unexpected(AppError::custom(core::say("remote.not_connected", "远程主机未连接")));
    // The status is not looked at: no server and no matching name both give empty text, hence an
    // empty list.
    auto r = TRY(run_line(pool, host_id,
                          "tmux " + socket_args(legacy) + "ls -F '#{session_name}' 2>/dev/null | grep '^varnhold-' || true"));
    return parse_tmux_sessions(r.output);
}

Result<bool> tmux_session_exists(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& name) {
    // Without a connection nothing is known of the session: that is no answer that it ended.
    if (!pool.has_connection(host_id)) return std::unexpected(AppError::custom(core::say("remote.not_connected", "远程主机未连接")));
    auto r = TRY(run_line(pool, host_id, "tmux -L varnhold has-session -t " + session_word(name) + " 2>/dev/null"));
    return r.exit_status == 0u;
}

Result<void> kill_tmux_session(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& name,
                               bool legacy) {
    // Before any connection check: other sessions are never ours to end.
    if (!name.starts_with(kTmuxPrefix))
        return std::unexpected(AppError::custom(core::say("remote.tmux_not_ours", "仅允许清理 'varnhold-' 前缀的 session（避免误伤）")));
    if (!pool.has_connection(host_id)) return std::unexpected(AppError::custom(core::say("remote.not_connected", "远程主机未连接")));
    // Standard error is kept here, unlike in the other tmux calls, so that tmux's own complaint
    // reaches the failure message.
    auto r = TRY(run_line(pool, host_id, "tmux " + socket_args(legacy) + "kill-session -t " + session_word(name)));
    if (r.exit_status != 0u) return std::unexpected(AppError::custom(core::say("remote.tmux_kill_failed", "kill-session 失败:\n{output}", {r.output})));
    return {};
}

Result<void> kill_tmux_server(ssh::SshConnectionPool& pool, const std::string& host_id) {
    if (!pool.has_connection(host_id)) return std::unexpected(AppError::custom(core::say("remote.not_connected", "远程主机未连接")));
    // A server that is not running counts as success; only a failure of run_line itself is
    // returned.
    TRY(run_line(pool, host_id, "tmux -L varnhold kill-server 2>/dev/null || true"));
    return {};
}

}  // namespace tarnlex::remote
