/*
 * Gives the provider records their JSON form from one table per type that pairs each key with a
 * member pointer. The generic writer picks a fields_of overload by record type, and the macro near
 * the end turns each table into to_json for both JSON kinds and into a record_type description.
 * Enums are written as fixed words instead. The order within a table matters for ordered_json,
 * while plain nlohmann::json sorts its keys.
 */
#include "providers/records.h"

#include "core/record_json.h"
#include "core/record_type_of.h"

namespace tarnlex::providers {

// Listed outside an unnamed namespace: the one writer finds each list by argument lookup.
using core::field;

// The pointer parameter is unnamed and never read; it only selects the overload, so no record
// object is needed to ask for the table.
constexpr auto fields_of(const ProviderCapabilities*) {
    using T = ProviderCapabilities;
    return std::tuple{field("session_history", &T::session_history), field("token_stats", &T::token_stats),
                      field("search", &T::search), field("export_markdown", &T::export_markdown),
                      field("export_html", &T::export_html), field("model_selection", &T::model_selection),
                      field("project_config", &T::project_config), field("mcp_support", &T::mcp_support),
                      field("resume_session", &T::resume_session)};
}

constexpr auto fields_of(const ModelInfo*) {
    return std::tuple{field("id", &ModelInfo::id), field("name", &ModelInfo::name),
                      field("is_default", &ModelInfo::is_default)};
}

constexpr auto fields_of(const SpawnConfig*) {
    return std::tuple{field("command", &SpawnConfig::command), field("args", &SpawnConfig::args),
                      field("env", &SpawnConfig::env), field("cwd", &SpawnConfig::cwd)};
}

// These keys are the provider-neutral names; a reader such as Pi's maps its own "cacheWrite" and
// "cacheRead" onto the members beforehand.
constexpr auto fields_of(const TokenUsage*) {
    using T = TokenUsage;
    return std::tuple{field("input_tokens", &T::input_tokens), field("output_tokens", &T::output_tokens),
                      field("cache_creation_tokens", &T::cache_creation_tokens),
                      field("cache_read_tokens", &T::cache_read_tokens), field("cost_usd", &T::cost_usd)};
}

// The key text is separate from the member name, so renaming a C++ member leaves the JSON
// unchanged, while editing a string or moving an entry changes what readers receive.
constexpr auto fields_of(const CliSession*) {
    using T = CliSession;
    return std::tuple{field("id", &T::id), field("provider_id", &T::provider_id),
                      field("project_path", &T::project_path), field("title", &T::title),
                      field("created_at", &T::created_at), field("updated_at", &T::updated_at),
                      field("message_count", &T::message_count), field("file_path", &T::file_path)};
}

constexpr auto fields_of(const CliMessage*) {
    return std::tuple{field("role", &CliMessage::role), field("content", &CliMessage::content),
                      field("timestamp", &CliMessage::timestamp), field("token_usage", &CliMessage::token_usage)};
}

constexpr auto fields_of(const ProviderSearchResult*) {
    using T = ProviderSearchResult;
    return std::tuple{field("session_id", &T::session_id), field("provider_id", &T::provider_id),
                      field("project_path", &T::project_path), field("title", &T::title),
                      field("matched_text", &T::matched_text), field("context", &T::context),
                      field("timestamp", &T::timestamp)};
}

namespace {

// A detection row and a listed tool share their identity at the front and their offer at the end.
template <class T>
constexpr auto tool_identity() {
    // T needs members with these names but no common base, since the member pointers are formed
    // anew for each type.
    return std::tuple{field("id", &T::id), field("display_name", &T::display_name),
                      field("executable", &T::executable), field("version", &T::version),
                      field("is_installed", &T::is_installed)};
}

// Kept apart from tool_identity so that each record can place its own field between the two shared
// parts.
template <class T>
constexpr auto tool_offer() {
    return std::tuple{field("capabilities", &T::capabilities), field("models", &T::models),
                      field("default_model", &T::default_model),
                      field("project_config_filename", &T::project_config_filename)};
}

}  // namespace

// Concatenation fixes the order: five identity fields, install_hint, four offer fields, then
// spawn_modes, eleven keys in total.
constexpr auto fields_of(const ToolDetectionResult*) {
    using T = ToolDetectionResult;
    return std::tuple_cat(tool_identity<T>(), std::tuple{field("install_hint", &T::install_hint)}, tool_offer<T>(),
                          std::tuple{field("spawn_modes", &T::spawn_modes)});
}

// Here is_enabled takes the place that install_hint has in a detection row, and no spawn_modes
// follow, which makes ten keys.
constexpr auto fields_of(const ToolInfo*) {
    using T = ToolInfo;
    return std::tuple_cat(tool_identity<T>(), std::tuple{field("is_enabled", &T::is_enabled)}, tool_offer<T>());
}

constexpr auto fields_of(const ToolDetection*) {
    using T = ToolDetection;
    return std::tuple{field("tool", &T::tool), field("installed", &T::installed), field("path", &T::path),
                      field("version", &T::version), field("source", &T::source)};
}

// The words are part of the JSON form, so changing one changes what readers see.
std::string_view spawn_mode_text(SpawnMode mode) {
    switch (mode) {
        case SpawnMode::New: return "new";
        case SpawnMode::Resume: return "resume";
        case SpawnMode::WithPrompt: return "with_prompt";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast. Leaving out a
    // default case lets compilers warn when a new mode is not handled.
    return "new";
}

std::string_view session_state_text(ProviderSessionState state) {
    switch (state) {
        case ProviderSessionState::Found: return "found";
        case ProviderSessionState::Missing: return "missing";
        case ProviderSessionState::Unknown: return "unknown";
    }
    // A value outside the enumerators is reported as not known rather than as missing.
    return "unknown";
}

// Without these overloads nlohmann::json would write the enum's number, so Resume would appear as
// 1 instead of "resume".
void to_json(nlohmann::json& j, SpawnMode v) { j = spawn_mode_text(v); }
void to_json(nlohmann::ordered_json& j, SpawnMode v) { j = spawn_mode_text(v); }

// The #T operator turns the type name itself into the record's name, so renaming a struct also
// renames its description. The fields_of overloads have deduced return types and must therefore be
// defined above the uses of this macro.
#define TARNLEX_RECORD_JSON(T)                                                                      \
    void to_json(nlohmann::json& j, const T& v) { j = core::json_value<nlohmann::json>(v); }        \
    void to_json(nlohmann::ordered_json& j, const T& v) { j = core::json_value<nlohmann::ordered_json>(v); } \
    core::RecordType record_type(const T*) { return core::record_type_of<T>(#T); }

// A new record needs a fields_of table above, a line here and its two to_json declarations in the
// header.
TARNLEX_RECORD_JSON(ProviderCapabilities)
TARNLEX_RECORD_JSON(ModelInfo)
TARNLEX_RECORD_JSON(SpawnConfig)
TARNLEX_RECORD_JSON(TokenUsage)
TARNLEX_RECORD_JSON(CliSession)
TARNLEX_RECORD_JSON(CliMessage)
TARNLEX_RECORD_JSON(ProviderSearchResult)
TARNLEX_RECORD_JSON(ToolDetectionResult)
TARNLEX_RECORD_JSON(ToolInfo)
TARNLEX_RECORD_JSON(ToolDetection)

#undef TARNLEX_RECORD_JSON

}  // namespace tarnlex::providers
