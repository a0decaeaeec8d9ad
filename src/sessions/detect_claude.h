#pragma once
// The version of the Claude Code executable found on the repaired PATH.
#include <string>

#include "core/error.h"

namespace tarnlex::sessions {

// Runs "claude --version" and answers the version word, or the refusal
// "未找到 claude 可执行文件。请确保已安装 Claude Code CLI 并添加到 PATH。".
Result<std::string> detect_claude();

}  // namespace tarnlex::sessions
