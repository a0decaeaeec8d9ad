#pragma once
// Reading a repository for the git views: working-tree status, history, uncommitted diffs,
// branches, a commit's files, one file's diff in a commit and a file at a revision.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "git/records.h"
#include "git/runner.h"

namespace tarnlex::git {

// Reads never run a program the repository's configuration names (runner.h); the filters of a
// trusted repository are kept, so its files compare as they should.
// Fails only on the time limit; any other problem gives a status with is_repo false.
Fallible<GitStatus> get_status(const std::string& project_path, Trust trust = Trust::Untrusted);
Fallible<std::vector<GitCommit>> get_log(const std::string& project_path, std::optional<std::uint32_t> limit,
                                         const std::optional<std::string>& git_ref);
Fallible<std::vector<GitFileDiff>> get_diff(const std::string& project_path, const std::optional<std::string>& file_path,
                                            bool staged, Trust trust = Trust::Untrusted);
Fallible<std::vector<GitBranch>> list_branches(const std::string& project_path, bool include_remote);

Fallible<std::vector<GitFileChange>> commit_files(const std::string& project_path, const std::string& hash);
Fallible<std::vector<GitFileDiff>> commit_file_diff(const std::string& project_path, const std::string& hash,
                                                    const std::string& file_path, Trust trust = Trust::Untrusted);
// The file's content at the revision; empty when the revision does not have the path.
Fallible<std::string> show_file_at(const std::string& project_path, const std::string& rev, const std::string& path,
                                   Trust trust = Trust::Untrusted);

inline constexpr std::string_view kBadCommitRef = "非法的 commit 引用";

}  // namespace tarnlex::git
