#pragma once
// The sync file, its password envelope, and WebDAV.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Moving the user's data between the database, Claude Code's files and a sync payload:
// collecting an export, counting what one could hold, applying an import, writing the file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api_config/share_records.h"
#include "core/error.h"
#include "database/database.h"
#include "sync/records.h"

namespace tarnlex::sync {

// The two settings an export never carries (secrets of this machine's own services).
inline constexpr std::string_view kWebDavPasswordKey = "sync.webdavPassword";
inline constexpr std::string_view kOpenRouterQuotaKey = "statusline.openrouterQuotaKey";

// The computer's host name, or "unknown".
std::string device_name();

// The payload for scope: settings (without the two keys above), API key profiles (no OAuth
// ones; the filter applied), snippets, live sessions, project memories and the three Claude
// files when they read as JSON. A secret that cannot be opened here (a missing or foreign
// `.secret_key`) fails the collection rather than travel as an empty value.
Result<SyncExportData> collect_export_data(database::Database& db, const SyncScope& scope,
                                           const std::optional<api_config::ApiProfileFilter>& filter,
                                           std::string_view app_version);

// What an export could hold; a failing count is 0, never an error.
SyncPreview sync_preview(database::Database& db);

// What an import restores when the caller names no scope: the data store's own records. Claude
// Code's files (its hooks and MCP commands run programs) and OAuth logins come only when asked.
SyncScope default_import_scope();
// Drops from an imported payload what the user's scope does not ask for: the members outside it,
// and the OAuth logins among the API profiles unless both API profiles and Claude credentials
// are asked for.
void limit_to_scope(SyncDataPayload& payload, const SyncScope& wanted);

// Writes the payload in one transaction: either every row lands or none. Overwrite first
// empties what the payload replaces, keeping what a sync file never carries (the two keys
// above, OAuth logins, the profiles of workspaces the import does not touch). Then the Claude
// files are written atomically, the old file kept as "<name>.bak.<stamp>", credentials 0600;
// a file that cannot be written leaves its flag false. target_workspace moves every imported
// profile into that workspace.
Result<SyncImportResult> apply_import(database::Database& db, const SyncExportData& data, ImportMode mode,
                                      const std::optional<std::string>& target_workspace);

// The export text to path, created or replaced with mode 0600 (it may hold keys in clear).
// "写入文件失败: {e}".
Result<void> write_export_file(const std::filesystem::path& path, std::string_view text);
// The whole file as UTF-8 text; "读取文件失败: {e}".
Result<std::string> read_sync_file(const std::filesystem::path& path);

}  // namespace tarnlex::sync
