#pragma once
// What a repository is in the middle of, read from its own folder without running git: the
// status view shows a merge or rebase in progress, and the branch being rebased names HEAD
// while it is detached for the rebase.
#include <filesystem>
#include <optional>
#include <string>

namespace tarnlex::git {

// The repository folder of the work tree holding project_path: the ".git" folder, or where a
// ".git" file ("gitdir: ...", a linked work tree or a submodule) points. None outside a repository.
std::optional<std::filesystem::path> find_git_dir(const std::filesystem::path& project_path);

struct OperationState {
    // "merge", "rebase", "am", "cherry-pick", "revert", "bisect", or empty when none is in progress.
    std::string operation;
    // The short name of the branch a rebase or am works on; empty otherwise.
    std::string branch;
};
// Read as git's own status reads it: the rebase and am folders, then MERGE_HEAD,
// CHERRY_PICK_HEAD, REVERT_HEAD and BISECT_LOG.
OperationState read_operation(const std::filesystem::path& git_dir);

}  // namespace tarnlex::git
