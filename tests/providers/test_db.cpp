#include "providers/test_db.h"

#include <gtest/gtest.h>

namespace tarnlex::testing {

ToolsDb::ToolsDb() {
    if (sqlite3_open((dir_ / "sessions.db").c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    exec(read_file(std::filesystem::path(TARNLEX_FIXTURES_DIR) / "providers/cli_tools.sql"));
    store = std::make_shared<provider::SqliteToolStore>([this](const auto& work) -> Result<void> {
        std::lock_guard lock(mutex_);
        return work(db_);
    });
}

ToolsDb::~ToolsDb() {
    std::lock_guard lock(mutex_);
    sqlite3_close(db_);
}

void ToolsDb::exec(const std::string& sql) {
    std::lock_guard lock(mutex_);
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error(msg);
    }
}

std::optional<std::string> ToolsDb::query(const std::string& sql) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    std::optional<std::string> out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
}

}  // namespace tarnlex::testing
