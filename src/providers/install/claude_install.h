#pragma once
// The settings page's own Claude Code installer: its published versions and a global npm
// install of the latest or a chosen one. It keeps no history and leaves detection alone.
#include <string>
#include <optional>
#include <vector>

#include "core/error.h"
#include "providers/install/context.h"

namespace tarnlex::providers::install {

inline constexpr std::string_view kClaudePackage = "@anthropic-ai/claude-code";

// Every published version, newest first (pre-releases kept).
Result<std::vector<std::string>> list_claude_versions(const InstallContext& ctx);

// "安装成功: <spec>", or the failure text; progress goes to ctx.progress only.
Result<std::string> install_claude_code(const InstallContext& ctx, const std::optional<std::string>& version);

// npm's configured global prefix folder.
Result<std::string> get_npm_global_prefix();

}  // namespace tarnlex::providers::install
