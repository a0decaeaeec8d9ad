/*
 * Maps each record of the sync file, and the results the commands answer, to JSON and back. A
 * fields_of table pairs JSON keys with members, and the core functions record_json and read_record
 * work from such tables, so no record needs parsing code of its own. Text comes in through
 * parse_export_data, which parses it strictly and hands the value to the record reader. It goes
 * out through export_to_json, which builds ordered JSON and prints it. The order of entries in a
 * table matters, because a record may also arrive as a bare array of its values.
 */
#include "sync/records.h"

#include "api_config/api_profile_fields.h"
#include "core/json_utils.h"
#include "core/record_json.h"
#include "core/record_read.h"
#include "core/record_type_of.h"
#include "database/json_fields.h"

namespace tarnlex::sync {

namespace {

// A record of the file, which may come as the array of its values.
template <class T>
Result<T> read_in_order(const nlohmann::json& value) {
    // All four public readers pass through here, so each of them accepts the array form. For
    // SyncScope, [true, false, true, false, false, false, false, false] reads as settings and
    // snippets.
    return core::read_record<T>(value, {.sequence = true});
}

}  // namespace

// The match is exact and case-sensitive: "Merge" gives nullopt. No default mode is chosen here, so
// the caller has to handle the empty result.
std::optional<ImportMode> import_mode_from_text(std::string_view text) {
    if (text == "overwrite") return ImportMode::Overwrite;
    if (text == "merge") return ImportMode::Merge;
    return std::nullopt;
}

// The unnamed pointer carries no data; its type alone picks the overload. Moving an entry changes
// what the array form means: with the first two swapped, an array starting [true, false] would
// turn on API profiles instead of settings.
constexpr auto fields_of(const SyncScope*) {
    using T = SyncScope;
    return std::tuple{core::field("settings", &T::settings), core::field("api_profiles", &T::api_profiles),
                      core::field("snippets", &T::snippets), core::field("sessions", &T::sessions),
                      core::field("project_memories", &T::project_memories),
                      core::field("claude_config", &T::claude_config),
                      core::field("claude_settings", &T::claude_settings),
                      core::field("claude_credentials", &T::claude_credentials)};
}

constexpr std::string_view record_name(const SyncScope*) { return "SyncScope"; }

core::RecordType record_type(const SyncScope*) { return core::record_type_of<SyncScope>("SyncScope"); }
nlohmann::ordered_json to_json(const SyncScope& s) {
    return core::record_json(s);
}

// The scope is a record itself and is written as a nested object from its own table. exported_at
// stays plain text; no time is parsed or checked here.
constexpr auto fields_of(const SyncManifest*) {
    using T = SyncManifest;
    return std::tuple{core::field("version", &T::version), core::field("app_version", &T::app_version),
                      core::field("device_name", &T::device_name), core::field("exported_at", &T::exported_at),
                      core::field("scope", &T::scope)};
}

constexpr std::string_view record_name(const SyncManifest*) { return "SyncManifest"; }

core::RecordType record_type(const SyncManifest*) { return core::record_type_of<SyncManifest>("SyncManifest"); }
nlohmann::ordered_json to_json(const SyncManifest& m) {
    return core::record_json(m);
}

// Every part left out when the export does not carry it; another tool's document as it was read.
constexpr auto fields_of(const SyncDataPayload*) {
    using T = SyncDataPayload;
    using core::field;
    // A payload that holds only snippets is written with that one key. Absent and empty are
    // different cases for the importer: under overwrite an empty snippets list clears the table,
    // while an absent one leaves it alone.
    return std::tuple{field("settings", &T::settings).absent_omitted(),
                      field("api_profiles", &T::api_profiles).absent_omitted(),
                      field("snippets", &T::snippets).absent_omitted(),
                      field("sessions", &T::sessions).absent_omitted(),
                      field("project_memories", &T::project_memories).absent_omitted(),
                      field("claude_config_json", &T::claude_config_json).absent_omitted(),
                      field("claude_settings_json", &T::claude_settings_json).absent_omitted(),
                      field("claude_credentials_json", &T::claude_credentials_json).absent_omitted()};
}

constexpr std::string_view record_name(const SyncDataPayload*) { return "SyncDataPayload"; }

nlohmann::ordered_json to_json(const SyncDataPayload& p) { return core::record_json(p); }

// In the array form the whole file is the pair [manifest, data], in this order.
constexpr auto fields_of(const SyncExportData*) {
    using T = SyncExportData;
    return std::tuple{core::field("manifest", &T::manifest), core::field("data", &T::data)};
}

constexpr std::string_view record_name(const SyncExportData*) { return "SyncExportData"; }

core::RecordType record_type(const SyncExportData*) { return core::record_type_of<SyncExportData>("SyncExportData"); }
nlohmann::ordered_json to_json(const SyncExportData& d) {
    return core::record_json(d);
}

// apply_import fills these: the counts are the sizes of the imported lists, and each flag tells
// whether that Claude file was written.
constexpr auto fields_of(const SyncImportResult*) {
    using T = SyncImportResult;
    return std::tuple{core::field("settings_count", &T::settings_count),
                      core::field("api_profiles_count", &T::api_profiles_count),
                      core::field("snippets_count", &T::snippets_count),
                      core::field("sessions_count", &T::sessions_count),
                      core::field("memories_count", &T::memories_count),
                      core::field("claude_config_restored", &T::claude_config_restored),
                      core::field("claude_settings_restored", &T::claude_settings_restored),
                      core::field("claude_credentials_restored", &T::claude_credentials_restored)};
}

core::RecordType record_type(const SyncImportResult*) { return core::record_type_of<SyncImportResult>("SyncImportResult"); }
nlohmann::ordered_json to_json(const SyncImportResult& r) {
    return core::record_json(r);
}

constexpr auto fields_of(const SyncPreview*) {
    using T = SyncPreview;
    return std::tuple{core::field("settings_count", &T::settings_count),
                      core::field("api_profiles_count", &T::api_profiles_count),
                      core::field("snippets_count", &T::snippets_count),
                      core::field("sessions_count", &T::sessions_count),
                      core::field("memories_count", &T::memories_count),
                      core::field("has_claude_config", &T::has_claude_config),
                      core::field("has_claude_settings", &T::has_claude_settings),
                      core::field("has_claude_credentials", &T::has_claude_credentials)};
}

core::RecordType record_type(const SyncPreview*) { return core::record_type_of<SyncPreview>("SyncPreview"); }
nlohmann::ordered_json to_json(const SyncPreview& p) {
    return core::record_json(p);
}

Result<SyncScope> sync_scope_from_json(const nlohmann::json& value) { return read_in_order<SyncScope>(value); }

Result<SyncManifest> sync_manifest_from_json(const nlohmann::json& value) { return read_in_order<SyncManifest>(value); }

Result<SyncDataPayload> sync_payload_from_json(const nlohmann::json& value) { return read_in_order<SyncDataPayload>(value); }

Result<SyncExportData> export_data_from_json(const nlohmann::json& value) { return read_in_order<SyncExportData>(value); }

Result<SyncExportData> parse_export_data(std::string_view text) {
    // TRY returns a parse error at once, so the record reader is reached only with a complete JSON
    // value.
    return export_data_from_json(TRY(database::json_fields::parse_strict(text)));
}

// Taking ordered_json keeps the keys in the order they were added; a plain nlohmann::json would
// sort them by name.
std::string pretty(const nlohmann::ordered_json& value) { return core::dump_json(value, 2); }

Result<std::string> export_to_json(const SyncExportData& data) {
    // Both building and dumping the value sit inside the try, as nlohmann reports failures by
    // throwing. Callers get the JSON error kind instead of an exception.
    try {
        return pretty(to_json(data));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AppError::json(e.what()));
    }
}

}  // namespace tarnlex::sync
