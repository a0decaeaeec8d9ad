/*
 * Tightens the mode of a host's Claude credential file over SSH and logs a failure instead of
 * returning it.
 */
#include "accounts/remote_claude.h"

#include <fmt/format.h>

#include "api_config/api_profile.h"
#include "core/log.h"
#include "ssh/file_io.h"

namespace tarnlex::accounts {

void chmod_remote_credentials(ssh::SshConnectionPool& pool, const std::string& host_id) {
    // Double quotes let the remote shell expand $HOME yet keep a path with spaces in one piece.
    auto run = ssh::exec_capture(pool, host_id, fmt::format("chmod 600 -- \"{}\"", kRemoteCredentials.text()));
    if (!run)
        core::log::warn(api_config::kLogTarget, "[remote] chmod 600 凭据文件失败: {} —— 远端可能留下全局可读的 token 文件",
                        run.error());
    else if (run->exit_code != 0)
        core::log::warn(api_config::kLogTarget,
                        "[remote] chmod 600 凭据文件失败 (exit={}): {} —— 远端可能留下全局可读的 token 文件",
                        run->exit_code, run->stderr_text);
}

}  // namespace tarnlex::accounts
