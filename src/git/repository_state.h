#pragma once
// What a repository is in the middle of, read from its own folder without running git: the
// status view shows a merge or rebase in progress, and the branch being rebased names HEAD
// while it is detached for the rebase.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
// The entries of the repository folder the state is told by, and the files naming the branch a
// rebase or am works on ("refs/heads/<name>" on their first line).
inline constexpr std::array<std::string_view, 7> kOperationEntries = {
    "rebase-merge", "rebase-apply", "rebase-apply/applying", "MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD", "BISECT_LOG"};
inline constexpr std::array<std::string_view, 2> kHeadNameFiles = {"rebase-merge/head-name", "rebase-apply/head-name"};

// Decided as git's own status decides: the rebase and am folders, then MERGE_HEAD,
// CHERRY_PICK_HEAD, REVERT_HEAD and BISECT_LOG. `exists` is asked about kOperationEntries,
// `first_line` about kHeadNameFiles (empty when missing).
OperationState operation_from(const std::function<bool(std::string_view)>& exists,
                              const std::function<std::string(std::string_view)>& first_line);
// operation_from on the folder of this machine.
OperationState read_operation(const std::filesystem::path& git_dir);

}  // namespace tarnlex::git
