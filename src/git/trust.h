#pragma once
// Which repositories may run what their own configuration names. A repository's .git/config and
// .gitattributes can name programs (hooks, filters, fsmonitor, external diff, sshCommand); a
// folder cloned from elsewhere is not ours to run. Reads never run them; writes and network
// commands run only in projects the user marked trusted, kept as canonical folder paths in the
// setting "git.trustedProjects" (a JSON array).
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::git {

inline constexpr std::string_view kTrustedProjectsSetting = "git.trustedProjects";
// The refusal of a write or network command in a project not trusted; the front-end asks the
// user by this prefix and calls git_set_project_trust.
inline constexpr std::string_view kUntrustedPrefix = "[GIT_UNTRUSTED]";

Fallible<bool> is_project_trusted(database::Database& db, const std::string& project_path);
Fallible<void> set_project_trusted(database::Database& db, const std::string& project_path, bool trusted);
// "[GIT_UNTRUSTED] <text>" for the project.
std::string untrusted_refusal(const std::string& project_path);

}  // namespace tarnlex::git
