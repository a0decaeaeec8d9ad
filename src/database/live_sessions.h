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

Result<std::vector<Session>> list_live_sessions(Database& db);
// The same list walked row by row, each viewed in place (no record is made), until `each`
// answers false: a listing that keeps a few members of a page of rows copies only those.
Result<void> each_live_session(Database& db, const std::function<bool(const SessionView&)>& each);
// The same list as the JSON array text dump_json writes for it, made straight from the rows (a
// list of thousands costs no records nor document). None when a text is not valid UTF-8, which
// only the document's writer reports.
Result<std::optional<std::string>> list_live_sessions_json(Database& db);

}  // namespace tarnlex::database
