#pragma once
// The application's tmux sessions on a host: the private server `tmux -L varnhold`, names with
// the prefix "varnhold-"; nothing else is listed or killed. And the one runner of a single shell
// line with merged output that these and the file commands use.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "ssh/pool.h"

namespace tarnlex::remote {

inline constexpr std::string_view kTmuxPrefix = "varnhold-";

struct RunResult {
    std::string output;  // standard output, then standard error
    std::optional<std::uint32_t> exit_status;
};
// One line on a new channel; with_path exports the probe's PATH first.
Result<RunResult> run_line(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& line,
                           bool with_path = false);

std::vector<std::string> parse_tmux_sessions(std::string_view output);
Result<std::vector<std::string>> list_tmux_sessions(ssh::SshConnectionPool& pool, const std::string& host_id, bool legacy);
Result<bool> tmux_session_exists(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& name);
Result<void> kill_tmux_session(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& name,
                               bool legacy);
Result<void> kill_tmux_server(ssh::SshConnectionPool& pool, const std::string& host_id);

}  // namespace tarnlex::remote
