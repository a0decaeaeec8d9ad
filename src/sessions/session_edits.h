#pragma once
// The other statements of the sessions list: the lock mark, model, touch, the transcript
// binding, titles from the tool, the trash, per-tool listing and the recent project folders.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record_json.h"
#include "database/database.h"
#include "database/session_record.h"

namespace tarnlex::sessions {

using database::Session;

Result<std::vector<Session>> list_sessions_by_provider(database::Database& db, const std::string& provider_id);
// Newest deletion first.
Result<std::vector<Session>> list_trashed_sessions(database::Database& db);
// The live sessions of one project folder, most recently updated first.
Result<std::vector<Session>> list_folder_sessions(database::Database& db, const std::string& project_path);
Result<std::int64_t> count_trashed_sessions(database::Database& db);
// Clears deleted_at; a missing id is not reported.
Result<void> restore_session(database::Database& db, const std::string& id);

// The new lock mark; NotFound "会话 '{id}' 不存在" when no row has the id.
Result<bool> toggle_session_lock(database::Database& db, const std::string& id);
Result<bool> set_session_lock(database::Database& db, const std::string& id, bool locked);
// No check that a row changed.
Result<void> set_session_model(database::Database& db, const std::string& id, const std::string& model);
// NotFound when no row has the id.
Result<void> touch_session(database::Database& db, const std::string& id);
// Binds the tool's session id only while none is set; true when bound.
Result<bool> bind_session_cli_id_if_null(database::Database& db, const std::string& id, const std::string& cli_id,
                                         const std::string& origin);
// The tool's title, unless the user named the session or it is in the trash; true when changed.
Result<bool> update_session_title_if_default(database::Database& db, const std::string& id,
                                             const std::string& new_title);
// Trashes every live session of the folder; answers how many. An empty path is InvalidInput.
Result<std::int64_t> delete_sessions_by_project(database::Database& db, const std::string& project_path);

struct RecentProject {
    std::string path;
    std::string last_used;
    std::int64_t use_count = 0;
};
constexpr auto fields_of(const RecentProject*) {
    return std::tuple{core::field("path", &RecentProject::path), core::field("last_used", &RecentProject::last_used),
                      core::field("use_count", &RecentProject::use_count)};
}
nlohmann::ordered_json to_json(const RecentProject& project);
// Most recently used first.
Result<std::vector<RecentProject>> list_recent_projects(database::Database& db, const std::string& workspace_id);
// Inserts the folder or bumps its use; an empty path is InvalidInput "项目路径不能为空".
Result<void> add_recent_project(database::Database& db, const std::string& path, const std::string& workspace_id);

}  // namespace tarnlex::sessions
