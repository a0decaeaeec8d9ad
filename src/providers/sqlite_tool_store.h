#pragma once
// ToolStore over an SQLite connection holding the cli_tools table. The connection is reached
// through a lock function, so each statement holds the connection's lock only while it runs.
#include <functional>

#include "providers/tool_store.h"

struct sqlite3;

namespace tarnlex::provider {

class SqliteToolStore final : public ToolStore {
public:
    // Runs work with the locked connection; a lock failure is returned as the error.
    using WithConnection = std::function<Result<void>(const std::function<Result<void>(sqlite3*)>& work)>;

    explicit SqliteToolStore(WithConnection with_connection) : with_connection_(std::move(with_connection)) {}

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
    WithConnection with_connection_;
};

}  // namespace tarnlex::provider
