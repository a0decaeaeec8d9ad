#pragma once
// The shell line a remote terminal runs: the host's login shell (from the cached probe), its
// PATH, the folder and the variables, optionally inside a tmux session on the private server.
#include <map>
#include <optional>
#include <string>

#include "core/error.h"
#include "ssh/pool.h"
#include "ssh/remote_pty.h"

namespace tarnlex::remote {

inline constexpr std::string_view kLoginShellPlaceholder = "@LOGIN_SHELL@";
inline constexpr std::string_view kTmuxSocket = "varnhold";

struct TerminalRequest {
    std::string command;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;
    std::optional<std::string> tmux_session;
};

// The line to exec; a variable name that is not [A-Za-z_][A-Za-z0-9_]* is refused.
Result<std::string> terminal_line(const TerminalRequest& request, const std::optional<ssh::CachedRemoteEnv>& env);

struct SpawnArgs {
    std::string host_id;
    TerminalRequest request;
    std::uint16_t cols = 80, rows = 24;
    std::optional<std::string> session_id;
};
Result<std::uint32_t> spawn_terminal(ssh::SshConnectionPool& pool, ssh::remote_pty::RemotePtyManager& manager,
                                     const SpawnArgs& args);

}  // namespace tarnlex::remote
