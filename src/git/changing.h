#pragma once
// Changing a repository: staging, discarding, applying patches, committing, branch operations
// and remote management. Every value from the front-end reaches git as one argument.
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "git/records.h"

namespace tarnlex::git {

Fallible<void> stage_files(const std::string& project_path, const std::vector<std::string>& paths);
Fallible<void> unstage_files(const std::string& project_path, const std::vector<std::string>& paths);
Fallible<void> discard_files(const std::string& project_path, const std::vector<std::string>& paths);
// Applies a unified diff given on standard input: to the index unless to_worktree, reversed when asked.
Fallible<void> apply_patch(const std::string& project_path, const std::string& patch, bool reverse, bool to_worktree);
// Commits the index; the new commit's short hash (empty when git cannot name it).
Fallible<std::string> commit(const std::string& project_path, const std::string& message);

Fallible<void> create_branch(const std::string& project_path, const std::string& name,
                             const std::optional<std::string>& start_point, bool checkout);
Fallible<void> rename_branch(const std::string& project_path, const std::optional<std::string>& old_name,
                             const std::string& new_name);
Fallible<void> delete_branch(const std::string& project_path, const std::string& name, bool force);
Fallible<void> checkout_branch(const std::string& project_path, const std::string& name, bool force);
// Sets the upstream, or removes it when upstream is absent or blank.
Fallible<void> set_branch_upstream(const std::string& project_path, const std::string& branch,
                                   const std::optional<std::string>& upstream);

// Empty outside a repository or when git fails; only a runner error is an error.
Fallible<std::vector<GitRemote>> list_remotes(const std::string& project_path);
Fallible<void> add_remote(const std::string& project_path, const std::string& name, const std::string& url);
Fallible<void> remove_remote(const std::string& project_path, const std::string& name);
Fallible<void> rename_remote(const std::string& project_path, const std::string& old_name, const std::string& new_name);
Fallible<void> set_remote_url(const std::string& project_path, const std::string& name, const std::string& url);

// Refusals of values that git would read as options.
std::string bad_branch(const std::string& name);
std::string bad_remote(const std::string& name);

}  // namespace tarnlex::git
