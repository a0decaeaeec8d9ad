#pragma once
// The sync area: the sync file (plain and password envelope), export and import, share texts
// and the WebDAV copy of the file. It never writes a secret to disk unprotected by mode 0600,
// never imports half a payload, and never sends credentials in clear to a remote host unasked.
//
// This file holds the records of the sync file and the results the commands answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api_config/api_profile.h"
#include "core/error.h"
#include "sessions/memories.h"
#include "database/session_record.h"
#include "database/snippets.h"

namespace tarnlex::sync {

// What an export is asked to include; all eight keys are required when read.
struct SyncScope {
    bool settings = false;
    bool api_profiles = false;
    bool snippets = false;
    bool sessions = false;
    bool project_memories = false;
    bool claude_config = false;
    bool claude_settings = false;
    bool claude_credentials = false;
    bool operator==(const SyncScope&) const = default;
};

struct SyncManifest {
    std::uint32_t version = 1;
    std::string app_version;
    std::string device_name;
    std::string exported_at;
    SyncScope scope;
};

// Every member optional: absent members are left out when written and skipped on import.
struct SyncDataPayload {
    std::optional<std::vector<std::pair<std::string, std::string>>> settings;
    std::optional<std::vector<api_config::ApiProfile>> api_profiles;
    std::optional<std::vector<database::Snippet>> snippets;
    std::optional<std::vector<database::Session>> sessions;
    std::optional<std::vector<sessions::ProjectMemory>> project_memories;
    std::optional<nlohmann::json> claude_config_json;
    std::optional<nlohmann::json> claude_settings_json;
    std::optional<nlohmann::json> claude_credentials_json;
};

struct SyncExportData {
    SyncManifest manifest;
    SyncDataPayload data;
};

struct SyncImportResult {
    std::uint32_t settings_count = 0;
    std::uint32_t api_profiles_count = 0;
    std::uint32_t snippets_count = 0;
    std::uint32_t sessions_count = 0;
    std::uint32_t memories_count = 0;
    bool claude_config_restored = false;
    bool claude_settings_restored = false;
    bool claude_credentials_restored = false;
};

// Counts of what an export could contain (the local data, not a file).
struct SyncPreview {
    std::uint32_t settings_count = 0;
    std::uint32_t api_profiles_count = 0;
    std::uint32_t snippets_count = 0;
    std::uint32_t sessions_count = 0;
    std::uint32_t memories_count = 0;
    bool has_claude_config = false;
    bool has_claude_settings = false;
    bool has_claude_credentials = false;
};

enum class ImportMode { Overwrite, Merge };
// "overwrite" / "merge"; anything else is none.
std::optional<ImportMode> import_mode_from_text(std::string_view text);

nlohmann::ordered_json to_json(const SyncScope& scope);
nlohmann::ordered_json to_json(const SyncManifest& manifest);
nlohmann::ordered_json to_json(const SyncDataPayload& payload);
nlohmann::ordered_json to_json(const SyncExportData& data);
nlohmann::ordered_json to_json(const SyncImportResult& result);
nlohmann::ordered_json to_json(const SyncPreview& preview);

// Readers over values parsed strictly: members in any order, unknown keys ignored, the array
// of values in field order accepted for an object; errors are the JSON kind.
Result<SyncScope> sync_scope_from_json(const nlohmann::json& value);
Result<SyncManifest> sync_manifest_from_json(const nlohmann::json& value);
Result<SyncDataPayload> sync_payload_from_json(const nlohmann::json& value);
Result<SyncExportData> export_data_from_json(const nlohmann::json& value);
// Parses text strictly (a key given twice is refused), then reads it.
Result<SyncExportData> parse_export_data(std::string_view text);

// The plain sync file: pretty-printed, two blanks per level, no line break at the end.
Result<std::string> export_to_json(const SyncExportData& data);
// The same pretty form for any record of the area.
std::string pretty(const nlohmann::ordered_json& value);

}  // namespace tarnlex::sync
