/*
 * Implements the ToolStore interface on a shared Database; list_cli_tools differs from the other
 * methods by using the reading connection, so it does not take the main connection's lock.
 */
#pragma once
// ToolStore over sessions.db: the exact cli_tools statements, each on the main connection,
// holding its lock only while the statement runs.
#include <memory>

#include "providers/tool_store.h"

namespace tarnlex::database {
// A forward declaration is enough here, since shared_ptr may hold an incomplete type; the
// definition is needed only where the methods use db_.
class Database;
}

namespace tarnlex::providers {

class SqliteToolStore final : public ToolStore {
public:
    // The pointer must not be null, because every method dereferences it.
    explicit SqliteToolStore(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

    Result<std::optional<std::string>> get_tool_custom_path(const std::string& id) override;
    Result<std::map<std::string, std::string>> list_custom_paths() override;
    Result<void> record_detected_tool(const std::string& id, const std::string& display_name,
                                      const std::string& executable,
                                      const std::optional<std::string>& version) override;
    Result<void> upsert_tool_custom_path(const std::string& id, const std::string& display_name,
                                         const std::string& executable,
                                         const std::optional<std::string>& custom_path) override;
    Result<void> upsert_tool_enabled(const std::string& id, const std::string& display_name,
                                     const std::string& executable, bool enabled) override;
    Result<std::vector<CliToolRow>> list_cli_tools() override;
    Result<std::optional<bool>> tool_enabled_flag(const std::string& id) override;

private:
    // Shared ownership keeps the database alive for as long as the store exists.
    std::shared_ptr<database::Database> db_;
};

}  // namespace tarnlex::providers
