/*
 * Builds one shell line that runs a program on a host, and runs it under a time limit. The line is
 * put together from the host's cached environment, and the runner hands it to the SSH capture
 * call, rewording only a timeout.
 */
#include "remote/remote_script.h"

#include <fmt/format.h>

#include "core/say.h"
#include "core/text.h"
#include "ssh/quote.h"

namespace tarnlex::remote {

std::string remote_script_line(const std::optional<ssh::CachedRemoteEnv>& env, std::string_view cwd,
                               std::string_view program, std::string_view args_text) {
    std::string line;
    // Joined with &&, so a failed cd stops the program from running in the wrong folder.
    if (!core::is_blank(cwd)) line += fmt::format("cd {} && ", ssh::quote_remote_path(cwd));
    std::string resolved(program);
    if (env) {
        if (!env->resolved_path.empty()) line += fmt::format("export PATH={} && ", ssh::shell_quote(env->resolved_path));
        // An empty detected path counts as not found, and the bare name is left to PATH.
        if (auto found = env->detected_paths.find(resolved); found != env->detected_paths.end() && !found->second.empty())
            resolved = found->second;
    }
    line += fmt::format("{} {}", ssh::shell_quote(resolved), args_text);
    return line;
}

Result<ssh::ExecOutput> run_remote_script(ssh::SshConnectionPool& pool, const std::string& host_id,
                                          std::string_view cwd, std::string_view program, std::string_view args_text,
                                          std::chrono::milliseconds timeout) {
    const auto line = remote_script_line(pool.cached_env(host_id), cwd, program, args_text);
    ssh::ExecLimits limits;
    limits.timeout = timeout;
    auto out = ssh::exec_capture(pool, host_id, line, limits);
    if (!out && out.error().starts_with(ssh::kExecTimedOut)) {
        // Whole seconds, rounded down: a 1500 ms limit is reported as 1s.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        return std::unexpected(AppError::custom(core::say("remote.script_timed_out", "远端命令超时（{seconds}s）: {program} {args}", {std::to_string(seconds), program, args_text})));
    }
    return core::as_result(std::move(out));
}

}  // namespace tarnlex::remote
