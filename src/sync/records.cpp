#include "sync/records.h"

#include <fmt/format.h>

#include "api_config/api_profile_fields.h"
#include "core/json_utils.h"
#include "core/record_json.h"
#include "core/record_read.h"
#include "core/record_type_of.h"
#include "database/json_fields.h"
#include "database/json_object_form.h"

namespace tarnlex::sync {

namespace jf = database::json_fields;

namespace {

using SettingPair = std::pair<std::string, std::string>;

constexpr std::string_view kManifestKeys[] = {"version", "app_version", "device_name", "exported_at", "scope"};
constexpr std::string_view kPayloadKeys[] = {"settings",         "api_profiles",       "snippets",
                                             "sessions",         "project_memories",   "claude_config_json",
                                             "claude_settings_json", "claude_credentials_json"};
constexpr std::string_view kExportKeys[] = {"manifest", "data"};

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

// A present, non-null member, or none.
const nlohmann::json* present(const nlohmann::json& object, std::string_view key) {
    const auto* v = member(object, key);
    return v == nullptr || v->is_null() ? nullptr : v;
}

Result<const nlohmann::json*> required(const nlohmann::json& object, std::string_view key) {
    const auto* v = member(object, key);
    if (v == nullptr) return std::unexpected(AppError::json(fmt::format("missing field `{}`", key)));
    return v;
}

Result<std::uint32_t> read_u32(const nlohmann::json& value, std::string_view key) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFF'FFFFu)
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 0xFFFF'FFFF)
        return static_cast<std::uint32_t>(value.get<std::int64_t>());
    return std::unexpected(jf::invalid_type(value, "u32", key));
}

template <class T, class Read>
Result<std::vector<T>> read_list(const nlohmann::json& value, std::string_view key, Read read) {
    if (!value.is_array()) return std::unexpected(jf::invalid_type(value, "a sequence", key));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(TRY(read(item)));
    return out;
}

// A record of the payload, which may come as the array of its values.
template <class T>
Result<T> read_in_order(const nlohmann::json& value) {
    return core::read_record<T>(value, {.sequence = true});
}

Result<std::pair<std::string, std::string>> read_pair(const nlohmann::json& value) {
    if (!value.is_array() || value.size() != 2)
        return std::unexpected(jf::invalid_type(value, "a tuple of size 2", "settings"));
    if (!value[0].is_string()) return std::unexpected(jf::invalid_type(value[0], "a string", "settings"));
    if (!value[1].is_string()) return std::unexpected(jf::invalid_type(value[1], "a string", "settings"));
    return std::pair{value[0].get<std::string>(), value[1].get<std::string>()};
}

}  // namespace

std::optional<ImportMode> import_mode_from_text(std::string_view text) {
    if (text == "overwrite") return ImportMode::Overwrite;
    if (text == "merge") return ImportMode::Merge;
    return std::nullopt;
}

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

constexpr auto fields_of(const SyncManifest*) {
    using T = SyncManifest;
    return std::tuple{core::field("version", &T::version), core::field("app_version", &T::app_version),
                      core::field("device_name", &T::device_name), core::field("exported_at", &T::exported_at),
                      core::field("scope", &T::scope)};
}

core::RecordType record_type(const SyncManifest*) { return core::record_type_of<SyncManifest>("SyncManifest"); }
nlohmann::ordered_json to_json(const SyncManifest& m) {
    return core::record_json(m);
}

nlohmann::ordered_json to_json(const SyncDataPayload& p) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (p.settings) {
        nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
        for (const auto& [key, value] : *p.settings) pairs.push_back({key, value});
        out["settings"] = std::move(pairs);
    }
    if (p.api_profiles) {
        nlohmann::ordered_json profiles = nlohmann::ordered_json::array();
        for (const auto& profile : *p.api_profiles) profiles.push_back(api_config::to_json(profile));
        out["api_profiles"] = std::move(profiles);
    }
    if (p.snippets) {
        nlohmann::ordered_json snippets = nlohmann::ordered_json::array();
        for (const auto& snippet : *p.snippets) snippets.push_back(database::to_json(snippet));
        out["snippets"] = std::move(snippets);
    }
    if (p.sessions) {
        nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
        for (const auto& session : *p.sessions) sessions.push_back(database::to_json(session));
        out["sessions"] = std::move(sessions);
    }
    if (p.project_memories) {
        nlohmann::ordered_json memories = nlohmann::ordered_json::array();
        for (const auto& memory : *p.project_memories) memories.push_back(sessions::to_json(memory));
        out["project_memories"] = std::move(memories);
    }
    // Another tool's document keeps its own member order as read.
    if (p.claude_config_json && !p.claude_config_json->is_null())
        out["claude_config_json"] = core::parse_ordered_json_or_throw(core::dump_json(*p.claude_config_json));
    if (p.claude_settings_json && !p.claude_settings_json->is_null())
        out["claude_settings_json"] = core::parse_ordered_json_or_throw(core::dump_json(*p.claude_settings_json));
    if (p.claude_credentials_json && !p.claude_credentials_json->is_null())
        out["claude_credentials_json"] = core::parse_ordered_json_or_throw(core::dump_json(*p.claude_credentials_json));
    return out;
}

constexpr auto fields_of(const SyncExportData*) {
    using T = SyncExportData;
    return std::tuple{core::field("manifest", &T::manifest), core::field("data", &T::data)};
}

core::RecordType record_type(const SyncExportData*) { return core::record_type_of<SyncExportData>("SyncExportData"); }
nlohmann::ordered_json to_json(const SyncExportData& d) {
    return core::record_json(d);
}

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

Result<SyncManifest> sync_manifest_from_json(const nlohmann::json& value) {
    const auto object = TRY(jf::object_form(value, kManifestKeys, "SyncManifest"));
    const auto r = TRY(jf::FieldReader::of(object, "SyncManifest"));
    SyncManifest m;
    m.version = TRY(read_u32(*TRY(required(object, "version")), "version"));
    m.app_version = TRY(r.text("app_version"));
    m.device_name = TRY(r.text("device_name"));
    m.exported_at = TRY(r.text("exported_at"));
    m.scope = TRY(sync_scope_from_json(*TRY(required(object, "scope"))));
    return m;
}

Result<SyncDataPayload> sync_payload_from_json(const nlohmann::json& value) {
    const auto object = TRY(jf::object_form(value, kPayloadKeys, "SyncDataPayload"));
    TRY(jf::FieldReader::of(object, "SyncDataPayload"));
    SyncDataPayload p;
    if (const auto* v = present(object, "settings"))
        p.settings = TRY(read_list<SettingPair>(*v, "settings", read_pair));
    if (const auto* v = present(object, "api_profiles"))
        p.api_profiles = TRY(read_list<api_config::ApiProfile>(*v, "api_profiles", read_in_order<api_config::ApiProfile>));
    if (const auto* v = present(object, "snippets"))
        p.snippets = TRY(read_list<database::Snippet>(*v, "snippets", database::snippet_from_json));
    if (const auto* v = present(object, "sessions"))
        p.sessions = TRY(read_list<database::Session>(*v, "sessions", read_in_order<database::Session>));
    if (const auto* v = present(object, "project_memories"))
        p.project_memories =
            TRY(read_list<sessions::ProjectMemory>(*v, "project_memories", sessions::project_memory_from_json));
    if (const auto* v = present(object, "claude_config_json")) p.claude_config_json = *v;
    if (const auto* v = present(object, "claude_settings_json")) p.claude_settings_json = *v;
    if (const auto* v = present(object, "claude_credentials_json")) p.claude_credentials_json = *v;
    return p;
}

Result<SyncExportData> export_data_from_json(const nlohmann::json& value) {
    const auto object = TRY(jf::object_form(value, kExportKeys, "SyncExportData"));
    TRY(jf::FieldReader::of(object, "SyncExportData"));
    SyncExportData d;
    d.manifest = TRY(sync_manifest_from_json(*TRY(required(object, "manifest"))));
    d.data = TRY(sync_payload_from_json(*TRY(required(object, "data"))));
    return d;
}

Result<SyncExportData> parse_export_data(std::string_view text) {
    return export_data_from_json(TRY(jf::parse_strict(text)));
}

std::string pretty(const nlohmann::ordered_json& value) { return core::dump_json(value, 2); }

Result<std::string> export_to_json(const SyncExportData& data) {
    try {
        return pretty(to_json(data));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AppError::json(e.what()));
    }
}

}  // namespace tarnlex::sync
