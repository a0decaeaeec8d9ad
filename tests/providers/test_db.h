#pragma once
// A real sessions.db (schema chain and all) in a temporary folder, behind the tool store.
#include <memory>

#include "database/database.h"
#include "providers/sqlite_tool_store.h"
#include "support/temp_dir.h"

namespace tarnlex::testing {

class ToolsDb {
public:
    ToolsDb();
    std::shared_ptr<database::Database> db;
    std::shared_ptr<providers::SqliteToolStore> store;
    // Runs SQL directly, for set-up and checks; answers the first column of the first row.
    std::optional<std::string> query(const std::string& sql);
    void exec(const std::string& sql);

private:
    TempDir dir_;
};

}  // namespace tarnlex::testing
