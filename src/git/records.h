#pragma once
// The records the git commands answer with; local and remote git share them, and they reach the
// front-end with snake_case keys, written and typed from their field lists.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/record_json.h"

namespace tarnlex::git {

// Paths in these records are in core/path_text.h's form: a name that is not UTF-8 comes back as
// it was when the page hands it back.
struct GitFileChange {
    std::string path;
    std::string status;  // added, modified, deleted, renamed, copied, untracked, ignored, conflict
    bool staged = false;
};
constexpr auto fields_of(const GitFileChange*) {
    using R = GitFileChange;
    return std::tuple{core::field("path", &R::path), core::field("status", &R::status),
                      core::field("staged", &R::staged)};
}
nlohmann::ordered_json to_json(const GitFileChange& v);

struct GitStatus {
    bool is_repo = false;
    // The branch HEAD is on; empty on a detached HEAD, the branch being rebased during a rebase.
    std::string branch;
    bool detached = false;
    // What is in progress: "merge", "rebase", "am", "cherry-pick", "revert", "bisect" or empty.
    std::string operation;
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    std::vector<GitFileChange> files;
    std::uint32_t staged_count = 0;
    std::uint32_t modified_count = 0;
    std::uint32_t untracked_count = 0;
};
constexpr auto fields_of(const GitStatus*) {
    using R = GitStatus;
    return std::tuple{core::field("is_repo", &R::is_repo), core::field("branch", &R::branch),
                      core::field("detached", &R::detached), core::field("operation", &R::operation),
                      core::field("ahead", &R::ahead), core::field("behind", &R::behind),
                      core::field("files", &R::files), core::field("staged_count", &R::staged_count),
                      core::field("modified_count", &R::modified_count),
                      core::field("untracked_count", &R::untracked_count)};
}
nlohmann::ordered_json to_json(const GitStatus& v);

struct GitCommit {
    std::string hash;
    std::string message;
    std::string author;
    std::string date;
};
constexpr auto fields_of(const GitCommit*) {
    using R = GitCommit;
    return std::tuple{core::field("hash", &R::hash), core::field("message", &R::message),
                      core::field("author", &R::author), core::field("date", &R::date)};
}
nlohmann::ordered_json to_json(const GitCommit& v);

struct GitBranch {
    std::string name;
    bool is_current = false;
    bool is_remote = false;
    std::optional<std::string> last_commit;
    std::optional<std::string> upstream;
    std::optional<std::uint32_t> ahead;
    std::optional<std::uint32_t> behind;
};
constexpr auto fields_of(const GitBranch*) {
    using R = GitBranch;
    return std::tuple{core::field("name", &R::name), core::field("is_current", &R::is_current),
                      core::field("is_remote", &R::is_remote), core::field("last_commit", &R::last_commit),
                      core::field("upstream", &R::upstream), core::field("ahead", &R::ahead),
                      core::field("behind", &R::behind)};
}
nlohmann::ordered_json to_json(const GitBranch& v);

struct GitFileDiff {
    std::string path;
    std::string diff;
    std::uint32_t additions = 0;
    std::uint32_t deletions = 0;
};
constexpr auto fields_of(const GitFileDiff*) {
    using R = GitFileDiff;
    return std::tuple{core::field("path", &R::path), core::field("diff", &R::diff),
                      core::field("additions", &R::additions), core::field("deletions", &R::deletions)};
}
nlohmann::ordered_json to_json(const GitFileDiff& v);

struct GitRemote {
    std::string name;
    std::string url;
};
constexpr auto fields_of(const GitRemote*) {
    using R = GitRemote;
    return std::tuple{core::field("name", &R::name), core::field("url", &R::url)};
}
nlohmann::ordered_json to_json(const GitRemote& v);

struct GitPushPreview {
    std::string local_branch;
    std::string remote_branch;
    bool remote_ref_exists = false;
    std::vector<GitCommit> commits;
    std::vector<GitFileChange> files;
};
constexpr auto fields_of(const GitPushPreview*) {
    using R = GitPushPreview;
    return std::tuple{core::field("local_branch", &R::local_branch), core::field("remote_branch", &R::remote_branch),
                      core::field("remote_ref_exists", &R::remote_ref_exists), core::field("commits", &R::commits),
                      core::field("files", &R::files)};
}
nlohmann::ordered_json to_json(const GitPushPreview& v);

}  // namespace tarnlex::git
