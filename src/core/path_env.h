#pragma once
// The PATH given to children: the inherited PATH, then the login shell's PATH, then the
// Node.js version managers' folders and ~/.local/bin. The process keeps its own PATH.
#include <string>
#include <vector>

namespace tarnlex::core {

std::string fix_path_env();

// Pieces exposed for tests.
// The PATH a login shell reports ($SHELL -lc), probed once per process and cached.
std::string login_shell_path();
// Node.js folders that exist, in order: nvm's newest version, volta, fnm's default alias.
std::vector<std::string> node_install_dirs();
// Joins base with extra entries, skipping blanks and entries already present (trimmed,
// trailing slashes ignored).
std::string merge_path_entries(const std::string& base, const std::vector<std::string>& extra);

}  // namespace tarnlex::core
