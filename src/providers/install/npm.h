#pragma once
// npm and tool runs shared by the installers: every child goes through core's runner with the
// repaired PATH, never through a shell.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "core/error.h"

namespace tarnlex::providers::install {

inline constexpr std::string_view kLogTarget = "tarnlex_lib::services::tool_install";

// Child output as text.
std::string decode_output(const std::string& bytes);

// A requested version goes to npm inside "<package>@<version>"; only version and dist-tag
// characters may reach it, so the text cannot turn the package argument into an alias, a URL or a path.
// The empty text is allowed (callers give it its meaning).
bool is_version_text(std::string_view version);
// "无效的版本号: <version>"
std::string invalid_version_message(std::string_view version);

// The program's path in the repaired PATH, or none.
std::optional<std::string> find_executable(const std::string& name);

// The tool's launcher where detection finds it (the repaired PATH, then npm's global bin), or none.
std::optional<std::string> locate_launcher(const std::string& tool_id);

// "<launcher> --version" of the located launcher: the version it prints, or the error text.
Result<std::string> probe_installed_version(const std::string& tool_id);

// Why the installed tool does not run: none when "<launcher> --version" exits 0, else its
// standard error (or output) cut to a few lines, or how it ended.
std::optional<std::string> why_tool_cannot_run(const std::string& tool_id);

// The local Node.js version ("20.20.2"), or none.
std::optional<std::string> local_node_version();

// "npm view <spec> engines.node --json": the package's Node.js range, or none when it names none.
Result<std::optional<std::string>> npm_view_node_engine(const std::string& spec, const std::string& registry);

// "npm prefix -g": the first line of its output, or none.
std::optional<std::string> npm_global_prefix();

// npm's output lines as they come, for the live install log.
using OutputLines = std::function<void(const std::string& line)>;

// "npm install -g [--force] --registry <registry> <spec>" under the install limit; each line
// of npm's output goes to `lines` as it is printed.
// A set `cancel` ends npm's whole process group and the run fails.
Result<core::RunOutput> run_npm_install(const std::string& registry, const std::string& spec, bool force,
                                          const OutputLines& lines,
                                          std::shared_ptr<const core::CancelSignal> cancel = nullptr);

// "npm view <package> versions --json --registry <registry>": npm's list, oldest first.
// Errors: "执行 npm 失败: ..." (not started or out of time), "npm view 失败: <stderr>",
// "解析版本列表失败: ..."; the first two name the registry and the setting that chooses it.
Result<std::vector<std::string>> npm_view_versions(const std::string& package, const std::string& registry);

// Checks a registry address before npm is pointed at it: https, or loopback http.
Result<void> check_registry(const std::string& registry);

}  // namespace tarnlex::providers::install
