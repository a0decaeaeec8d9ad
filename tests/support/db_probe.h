#pragma once
// Direct SQL on a test database's main connection, for fixtures that set up or inspect rows.
#include <string>

namespace tarnlex::database {
class Database;
}

namespace tarnlex::testing {

// Runs sql; a failure fails the current test.
void exec_sql(database::Database& db, const std::string& sql);
// The first column of the first row as text: "<none>" without a row, "NULL" for NULL.
std::string scalar_text(database::Database& db, const std::string& sql);

}  // namespace tarnlex::testing
