#pragma once
// A real SQLite file with the cli_tools table, behind the store the commands use.
#include <memory>
#include <mutex>
#include <sqlite3.h>

#include "providers/sqlite_tool_store.h"
#include "support/temp_dir.h"

namespace tarnlex::testing {

class ToolsDb {
public:
    ToolsDb();
    ~ToolsDb();
    std::shared_ptr<provider::SqliteToolStore> store;
    // Runs SQL directly, for set-up and checks; answers the first column of the first row.
    std::optional<std::string> query(const std::string& sql);
    void exec(const std::string& sql);

private:
    TempDir dir_;
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
};

}  // namespace tarnlex::testing
