#include "git/records.h"

#include <nlohmann/json.hpp>

namespace tarnlex::git {
namespace {

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

void to_json(nlohmann::json& j, const GitFileChange& v) {
    j = {{"path", v.path}, {"status", v.status}, {"staged", v.staged}};
}

void to_json(nlohmann::json& j, const GitStatus& v) {
    j = {{"is_repo", v.is_repo},           {"branch", v.branch},
         {"ahead", v.ahead},               {"behind", v.behind},
         {"files", v.files},               {"staged_count", v.staged_count},
         {"modified_count", v.modified_count}, {"untracked_count", v.untracked_count}};
}

void to_json(nlohmann::json& j, const GitCommit& v) {
    j = {{"hash", v.hash}, {"message", v.message}, {"author", v.author}, {"date", v.date}};
}

void to_json(nlohmann::json& j, const GitBranch& v) {
    j = {{"name", v.name},
         {"is_current", v.is_current},
         {"is_remote", v.is_remote},
         {"last_commit", or_null(v.last_commit)},
         {"upstream", or_null(v.upstream)},
         {"ahead", or_null(v.ahead)},
         {"behind", or_null(v.behind)}};
}

void to_json(nlohmann::json& j, const GitFileDiff& v) {
    j = {{"path", v.path}, {"diff", v.diff}, {"additions", v.additions}, {"deletions", v.deletions}};
}

void to_json(nlohmann::json& j, const GitRemote& v) { j = {{"name", v.name}, {"url", v.url}}; }

void to_json(nlohmann::json& j, const GitPushPreview& v) {
    j = {{"local_branch", v.local_branch},
         {"remote_branch", v.remote_branch},
         {"remote_ref_exists", v.remote_ref_exists},
         {"commits", v.commits},
         {"files", v.files}};
}

}  // namespace tarnlex::git
