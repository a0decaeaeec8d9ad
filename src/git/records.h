#pragma once
// The records the git commands answer with; local and remote git share them, and they reach the
// front-end with snake_case keys.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarnlex::git {

struct GitFileChange {
    std::string path;
    std::string status;  // added, modified, deleted, renamed, copied, untracked, ignored, conflict
    bool staged = false;
};

struct GitStatus {
    bool is_repo = false;
    std::string branch;
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    std::vector<GitFileChange> files;
    std::uint32_t staged_count = 0;
    std::uint32_t modified_count = 0;
    std::uint32_t untracked_count = 0;
};

struct GitCommit {
    std::string hash;
    std::string message;
    std::string author;
    std::string date;
};

struct GitBranch {
    std::string name;
    bool is_current = false;
    bool is_remote = false;
    std::optional<std::string> last_commit;
    std::optional<std::string> upstream;
    std::optional<std::uint32_t> ahead;
    std::optional<std::uint32_t> behind;
};

struct GitFileDiff {
    std::string path;
    std::string diff;
    std::uint32_t additions = 0;
    std::uint32_t deletions = 0;
};

struct GitRemote {
    std::string name;
    std::string url;
};

struct GitPushPreview {
    std::string local_branch;
    std::string remote_branch;
    bool remote_ref_exists = false;
    std::vector<GitCommit> commits;
    std::vector<GitFileChange> files;
};

void to_json(nlohmann::json& j, const GitFileChange& v);
void to_json(nlohmann::json& j, const GitStatus& v);
void to_json(nlohmann::json& j, const GitCommit& v);
void to_json(nlohmann::json& j, const GitBranch& v);
void to_json(nlohmann::json& j, const GitFileDiff& v);
void to_json(nlohmann::json& j, const GitRemote& v);
void to_json(nlohmann::json& j, const GitPushPreview& v);

}  // namespace tarnlex::git
