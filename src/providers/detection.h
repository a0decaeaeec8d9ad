#pragma once
// How a tool is found and its version read. On Linux "cmd /C <tool> --version" is a direct run of
// the tool found on the repaired PATH, and "where <tool>" is our own search of that PATH followed
// by npm's global bin folder. Every run has a deadline; nothing here ever fails or hangs.
#include <filesystem>
#include <optional>
#include <string>

namespace tarnlex::providers {

// Where a tool's executable is: the repaired PATH first, then the bin folder of npm's global prefix.
std::optional<std::filesystem::path> locate_executable(const std::string& name);

// The one resolver of a tool, for its detection and its launch alike: the repaired PATH, then
// npm's global bin folder, then the tool's own install location (a regular file there).
std::optional<std::filesystem::path> resolve_tool(const std::string& name,
                                                  const std::optional<std::filesystem::path>& own_install = std::nullopt);

// What a terminal starts for the tool: the resolved path, or the bare name when it is nowhere,
// so that the start's refusal names the missing program.
std::string launch_command(const std::string& name, const std::optional<std::filesystem::path>& own_install = std::nullopt);

// The bin folder of `npm prefix -g` (asked with the detection time-out), or none.
std::optional<std::filesystem::path> npm_global_bin();

// The "where" step: none when the tool is not found, else the version its "--version" prints,
// or "installed" when it gives none.
std::optional<std::string> detect_via_where(const std::string& name);

// The standard detection every provider's detect performs: a direct "--version" run of the tool
// on PATH, then the version of what resolve_tool finds.
std::optional<std::string> standard_detect(const std::string& name,
                                           const std::optional<std::filesystem::path>& own_install = std::nullopt);

// The version of an executable: its npm package's version when it is an npm bin script, else
// what its "--version" run prints; "installed" when neither gives one.
std::string version_or_installed(const std::filesystem::path& executable);


// None when nothing exists at path; otherwise its "--version" version, or "installed".
std::optional<std::string> probe_custom_path(const std::string& path);

// "<path> --version" trimmed, leading "v"s removed; none when it gives no answer or an empty one.
std::optional<std::string> probe_version(const std::string& path);

}  // namespace tarnlex::providers
