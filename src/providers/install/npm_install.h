#pragma once
// Installing an npm-based agent tool (a chosen version, or the latest) with a live log, a
// --force retry only for file conflicts, the old version put back when npm removed it, a
// warning for a second copy elsewhere on PATH, and one history row per attempt. Also the
// versions a tool can be installed in.
#include <string>
#include <vector>

#include "core/error.h"
#include "providers/install/context.h"

namespace tarnlex::providers::install {

// The package argument npm installs: "<package>@<version>", "<package>@latest" for an empty version.
std::string package_spec(const std::string& package, const std::string& version);

// True when npm's standard error names a file conflict that --force can clear.
bool is_conflict_error(const std::string& stderr_text);

// Failures the page words in the user's language: the code, a space, and its values as a JSON
// object ({"node","package","range"}, {"tool","reason"}, {}, {"reason","output"}: npm's failure
// in one sentence and npm's log, npm_failure.h).
inline constexpr std::string_view kNodeTooOld = "NODE_TOO_OLD";
inline constexpr std::string_view kToolCannotRun = "TOOL_CANNOT_RUN";
inline constexpr std::string_view kInstallStopped = "INSTALL_STOPPED";
inline constexpr std::string_view kInstallFailed = "INSTALL_FAILED";

// The install_tool_version body: "安装成功: <spec>" (or the OpenCode upgrade's text), or the
// failure text. Progress goes to ctx.progress and to the start-up log. The package's Node.js
// range is checked before npm runs, and the installed tool must answer "--version" after it.
Result<std::string> install_tool_version(const InstallContext& ctx, const std::string& tool_id,
                                           const std::string& version);

// The list_tool_versions body: installable releases, newest first.
Result<std::vector<std::string>> list_tool_versions(const InstallContext& ctx, const std::string& tool_id);

// Drops pre-release and platform builds, and a tool's known placeholder series.
std::vector<std::string> filter_versions(const std::string& tool_id, std::vector<std::string> versions);

}  // namespace tarnlex::providers::install
