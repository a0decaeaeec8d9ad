#pragma once
// The filter drivers a repository's configuration names, which a read in a project the user has
// not trusted switches off. Listing them takes a git process of its own, as long as the status
// itself on a busy machine, so the list is kept per project folder and used again while none of
// the files git reads its configuration from has changed (system, global, the repository's own
// and its worktree's, and the `.git` entries from the folder up to the top of the work tree).
// A configuration with includes, or an environment that moves the repository or the
// configuration files, is listed afresh every time: what it reads is not known in advance.
#include <set>
#include <string>

namespace tarnlex::git {

// Every driver name of a `filter.<driver>.<key>` entry in force for the project folder; none
// when git cannot list them.
std::set<std::string> configured_filter_drivers(const std::string& project_path);

}  // namespace tarnlex::git
