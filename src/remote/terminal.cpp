/*
 * Turns a terminal request into one shell line and starts it on a remote pty. Folder, variables
 * and command form a script, quoted as the -c argument of a shell picked from the cached login
 * shell; with a tmux session, that whole call is quoted again.
 */
#include "remote/terminal.h"

#include <array>

#include "core/say.h"
#include "core/text.h"
#include "ssh/quote.h"

namespace tarnlex::remote {

namespace {

constexpr std::array<std::string_view, 11> kPosixShells = {"sh",  "bash", "dash", "ash",  "ksh",    "ksh93",
                                                           "mksh", "pdksh", "zsh", "yash", "busybox"};

bool is_posix_shell(std::string_view shell) {
    auto slash = shell.rfind('/');
    auto name = slash == std::string_view::npos ? shell : shell.substr(slash + 1);
    return std::find(kPosixShells.begin(), kPosixShells.end(), name) != kPosixShells.end();
}

bool is_variable_name(std::string_view name) {
    // A leading digit is refused: A1 passes, 1A does not.
    if (name.empty() || (!std::isalpha(static_cast<unsigned char>(name[0])) && name[0] != '_')) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

}  // namespace

Result<std::string> terminal_line(const TerminalRequest& r, const std::optional<ssh::CachedRemoteEnv>& env) {
    std::string login = env ? env->login_shell : "";
    bool posix = !login.empty() && is_posix_shell(login);

    std::string body;
    if (core::trim(r.command) == kLoginShellPlaceholder) {
        body = login.empty() ? "bash -l -i" : posix ? login + " -i" : "/bin/sh -i";
    } else {
        body = r.command;
    }

    std::string prefix;
    if (env && !env->resolved_path.empty()) prefix += "export PATH=" + ssh::shell_quote(env->resolved_path) + " && ";
    if (r.cwd) prefix += "cd " + ssh::shell_quote(*r.cwd) + " && ";
    // These exports follow the probed PATH, so a PATH in the request wins.
    for (const auto& [name, value] : r.env) {
        // The name goes into the line as it is: only plain variable names may.
        if (!is_variable_name(name)) return std::unexpected(AppError::custom(core::say("remote.bad_variable", "环境变量名不合法: {name}", {name})));
        prefix += "export " + name + "=" + ssh::shell_quote(value) + " && ";
    }

    // No known login shell gives bash -l; a POSIX one runs itself with -l; another, such as
    // /usr/bin/fish, gives way to /bin/sh without -l, since the script uses POSIX syntax.
    std::string shell = login.empty() ? "bash" : posix ? login : "/bin/sh";
    std::string flag = login.empty() || posix ? "-l " : "";
    std::string line = ssh::shell_quote(shell) + " " + flag + "-c " + ssh::shell_quote(prefix + body);
    if (!r.tmux_session) return line;
    // The quoted ';' reach tmux as its own command separators instead of ending the shell line.
    // With -A an existing session is attached and the command is not run again; -D detaches its
    // other clients.
    return "tmux -L " + ssh::shell_quote(kTmuxSocket) + " set -g status off ';' set -g mouse on ';' new -AD -s " +
           ssh::shell_quote(*r.tmux_session) + " " + ssh::shell_quote(line);
}

Result<std::uint32_t> spawn_terminal(ssh::SshConnectionPool& pool, ssh::remote_pty::RemotePtyManager& manager,
                                     const SpawnArgs& a) {
    auto line = TRY(terminal_line(a.request, pool.cached_env(a.host_id)));
    ssh::remote_pty::SpawnRequest spawn{a.host_id, line, a.cols, a.rows, a.session_id, a.request.tmux_session};
    return core::as_result(manager.spawn(pool, spawn));
}

}  // namespace tarnlex::remote
