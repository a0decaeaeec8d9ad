#pragma once
// The cli_tools table as detection sees it: one row per tool, keyed by provider id (or "node").
// Detection flows talk to this interface; the SQLite form runs the exact statements.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tarnlex::providers {

struct CliToolRow {
    std::string id;
    std::optional<std::string> version;           // NULL stays none; "" is kept as ""
    std::optional<std::string> last_detected_at;
};

class ToolStore {
public:
    virtual ~ToolStore() = default;
    // None when there is no row, the column is NULL or the text is empty.
    virtual Result<std::optional<std::string>> get_tool_custom_path(const std::string& id) = 0;
    // Every row whose custom path is set.
    virtual Result<std::map<std::string, std::string>> list_custom_paths() = 0;
    // Writes a detection: an existing row keeps its names, enabled flag and custom path.
    virtual Result<void> record_detected_tool(const std::string& id, const std::string& display_name,
                                              const std::string& executable,
                                              const std::optional<std::string>& version) = 0;
    // Sets (or with none/empty clears) the custom path, creating the row when missing.
    virtual Result<void> upsert_tool_custom_path(const std::string& id, const std::string& display_name,
                                                 const std::string& executable,
                                                 const std::optional<std::string>& custom_path) = 0;
    // Sets the enabled flag, creating the row when missing.
    virtual Result<void> upsert_tool_enabled(const std::string& id, const std::string& display_name,
                                             const std::string& executable, bool enabled) = 0;
    // id, version and last_detected_at of every row.
    virtual Result<std::vector<CliToolRow>> list_cli_tools() = 0;
    // The stored enabled flag; none when the tool has no row.
    virtual Result<std::optional<bool>> tool_enabled_flag(const std::string& id) = 0;
};

// Every custom path, or an empty map when the read fails.
std::map<std::string, std::string> custom_paths_or_empty(ToolStore& store);

}  // namespace tarnlex::providers
