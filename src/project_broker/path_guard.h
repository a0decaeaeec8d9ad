#pragma once
// Area `src/project_broker/` (namespace `tarnlex::project_broker`): what the MCP host's project
// tools share: the guard of a project folder (`path_guard.h`), bounded listings
// (`listing.h`) and the skill texts (`skill_text.h`). Failures are plain messages whose words
// decide their kind (`classify_project_error`).
//
// The guard: an agent names a project folder and a path inside it; nothing it names may reach
// outside that folder or a secret-bearing file, whether by "..", an absolute form, a letter-case
// variant of a denied name, or a symbolic link inside the project that points elsewhere.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::project_broker {

// The canonical path of an existing directory (links resolved), or the failure message.
std::expected<std::filesystem::path, std::string> resolve_project_root(const std::string& path);

enum class GuardUse {
    read,   // the target may itself be a link to a file inside the project
    write,  // a link as the target is refused: a write would replace or follow it
};

// A caller's project-relative path made absolute below the root, or the failure message.
// Relative forms only, no "..", no denied name; then every link on the way is resolved (for a
// file not there yet, its deepest existing ancestor) and the result must lie below the root with
// no denied name among its resolved components. The answer is the resolved path.
std::expected<std::filesystem::path, std::string> project_file_guard(const std::filesystem::path& root,
                                                                     std::string_view file,
                                                                     GuardUse use = GuardUse::read);

// The resolved form of root/relative when it stays below the root (links resolved, no denied
// name), else none: how the inspection tools read the project's own files without following a
// link out. The relative path is the tools' own, never an agent's.
std::optional<std::filesystem::path> inside_project(const std::filesystem::path& root, std::string_view relative);

// True for a name the guard refuses (".git", ".env", ".env.*", private keys, *.pem, *.key,
// *.pfx), compared in ASCII lower case.
bool is_denied_name(std::string_view name);

// "notfound", "denied" or "error", by the words the message holds.
std::string_view classify_project_error(std::string_view message);

// The comparison key of a project path: trimmed, trailing separators gone, backslashes as "/".
// Letter case is kept: file names on this system are case-sensitive.
std::string project_path_key(std::string_view path);

// The path below the root with "/" separators, "" for the root itself; the whole path when it
// does not lie below the root.
std::string relative_to_root(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace tarnlex::project_broker
