#pragma once
// The settings store's write steps, for callers that hold the main connection inside their own
// transaction (an import): the stored form of a value, and the upsert on a held connection.
#include <string>
#include <string_view>

#include "core/error.h"
#include "database/database.h"

namespace tarnlex::database {

// The text set_setting stores for a value: a non-empty value of a sensitive key sealed (refused
// without a working key), any other value as given.
Result<std::string> stored_setting_value(Database& db, std::string_view key, std::string_view value);
// The upsert of upsert_setting on a connection the caller already holds.
Result<void> upsert_setting_in(sql::Connection& conn, std::string_view key, std::string_view value);

}  // namespace tarnlex::database
