#pragma once
// The session list: the live (not trashed) rows of `sessions`, favourites first, then the most
// recently updated; as records, or as the JSON text their records write.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "database/database.h"
#include "database/session_record.h"

namespace tarnlex::database {

// The members of a session its short listings answer, read as the whole record reads them.
struct SessionHeadView {
    std::string_view id;
    std::string_view title;
    std::optional<std::string_view> project_path;
    bool is_favorite = false;
    std::string_view status;
    std::string_view provider_id;
    std::string_view model;
};
constexpr auto fields_of(const SessionHeadView*) {
    using S = SessionHeadView;
    using sql::column;
    return std::tuple{column("id", &S::id), column("title", &S::title), column("project_path", &S::project_path),
                      column("is_favorite", &S::is_favorite), column("status", &S::status),
                      column("provider_id", &S::provider_id), column("model", &S::model).null_keeps()};
}

Result<std::vector<Session>> list_live_sessions(Database& db);
// The same list's heads walked row by row, each viewed in place (no record is made), until `each`
// answers false: a listing that keeps a few members of a page of rows reads and copies only those.
Result<void> each_live_session_head(Database& db, const std::function<bool(const SessionHeadView&)>& each);
// The same list as the JSON array text dump_json writes for it, made straight from the rows (a
// list of thousands costs no records nor document). None when a text is not valid UTF-8, which
// only the document's writer reports.
Result<std::optional<std::string>> list_live_sessions_json(Database& db);

}  // namespace tarnlex::database
