#include "sessions/detect_claude.h"

#include "core/child_process.h"
#include "core/say.h"
#include "core/text.h"
#include "providers/version.h"
#include "sessions/limits.h"

namespace tarnlex::sessions {

Result<std::string> detect_claude() {
    // On Linux the tool installs one executable name; the ".exe"/".cmd" forms name nothing here.
    auto cmd = core::hidden_command("claude");
    cmd.arg("--version");
    auto out = core::run_hidden(cmd, limits::kDetectClaudeTimeout);
    if (out && out->success()) return providers::extract_version_token(core::trim(core::lossy_utf8(out->stdout_data)));
    return std::unexpected(AppError::custom(core::say("sessions.no_claude", "未找到 claude 可执行文件。请确保已安装 Claude Code CLI 并添加到 PATH。")));
}

}  // namespace tarnlex::sessions
