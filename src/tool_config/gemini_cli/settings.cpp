/*
 * Connects API profiles in the database with Gemini CLI's settings.json and reports which kind of
 * login is in effect. Edits run as read, change, write: the whole document is parsed,
 * apply_to_document alters the model and the auth type, and the result replaces the file, so other
 * settings are carried along. The API key is not written to that file; it comes from the
 * environment or from the active profile, which active_env turns into variables. Profile storage
 * is left to the shared key-profile helpers. For a remote workspace, switching changes only the
 * database.
 */
#include "tool_config/gemini_cli/settings.h"

#include <cstdlib>
#include <fmt/format.h>

#include "api_config/profile_store.h"
#include "core/error.h"
#include "core/files.h"
#include "core/home_dir.h"
#include "core/json_decode.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "ssh/file_io.h"
#include "tool_config/limits.h"
#include "tool_config/profiles.h"
#include "workspace/file_transport.h"
#include "workspace/remote_path.h"
#include "workspace/tool_paths.h"
#include "workspace/workspace_fs.h"

namespace fs = std::filesystem;

namespace tarnlex::tool_config::gemini_cli {
namespace {

// The value put into security.auth.selectedType when a profile has a key.
constexpr std::string_view kKeyMode = "gemini-api-key";
constexpr KeyProfileFamily kGeminiFamily{kGemini, "Gemini"};

// A value that is not valid UTF-8 counts as unset. A variable set to nothing comes back as an
// empty string, so callers that need a real value test for that as well.
std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || core::first_invalid_utf8(value)) return std::nullopt;
    return std::string(value);
}

Fallible<std::optional<api_config::ApiProfile>> active_profile(database::Database& db, std::string_view workspace_id) {
    return core::as_message(api_config::active_profile_for_tool(db, kGemini, workspace_id));
}

// Searches depth first and returns the first hit in directory order, which the filesystem decides,
// so with several matches the choice is not fixed.
std::optional<std::filesystem::path> gemini_find(const fs::path& dir, std::string_view needle, std::string_view suffix,
                                                 int depth) {
    std::error_code ec;
    // The error code versions do not throw: a folder that cannot be opened or read further ends
    // its loop and counts as having no match.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // Links are not followed, so a link to a parent folder cannot send the search in circles.
        // A link whose own name fits is still returned.
        const auto status = it->symlink_status(type_ec);
        if (type_ec) continue;
        if (fs::is_directory(status)) {
            // The starting folder has depth 0. With a limit of 3, folders at depths 0, 1 and 2
            // would be read and those below them skipped.
            if (depth + 1 >= limits::kFinderMaxDepth) continue;
            if (auto found = gemini_find(it->path(), needle, suffix, depth + 1)) return found;
            continue;
        }
        const auto name = it->path().filename().string();
        if (core::first_invalid_utf8(name)) continue;
        if (name.find(needle) != std::string::npos && name.ends_with(suffix)) return it->path();
    }
    return std::nullopt;
}

}  // namespace

core::RecordType record_type(const ApiConfig*) { return core::record_type_of<ApiConfig>("GeminiApiConfig"); }
nlohmann::ordered_json to_json(const ApiConfig& config) { return core::record_json(config); }

Fallible<ApiConfig> api_config_from_json(const json& value) {
    try {
        return ApiConfig{core::field<std::string>(value, "api_key"), core::field<std::string>(value, "model")};
    } catch (const std::exception& e) {
        // Exceptions from the field decoding end here and become the error text, so callers deal
        // with one kind of failure.
        return std::unexpected(std::string(e.what()));
    }
}

namespace {

// The local settings as JSON of any kind: missing or blank gives {}.
Fallible<json> read_settings_json() {
    const auto path = TRY(workspace::gemini_settings_path());
    auto text = TRY(workspace::read_local_text(path, "settings.json"));
    if (!text || core::trim(*text).empty()) return json::object();
    try {
        return core::parse_json_or_throw(*text);
    } catch (const json::exception& e) {
        return std::unexpected(core::say("tool_config.file_unparsed", "解析 {file} 失败: {reason}", {"settings.json", core::parse_error_without_text(e)}));
    }
}

}  // namespace

// Editing needs an object at the top, because setting or erasing a key on an array or a string
// makes the JSON library throw. The plain read accepts other kinds, so the check sits here.
Fallible<json> read_settings_for_edit() {
    auto doc = TRY(read_settings_json());
    if (!doc.is_object()) return std::unexpected(core::say("tool_config.file_unparsed", "解析 {file} 失败: {reason}", {"settings.json", core::say("tool_config.not_object", "顶层不是 JSON 对象")}));
    return doc;
}

Fallible<void> write_settings(const json& doc) {
    TRY(workspace::ensure_gemini_home());
    const auto path = TRY(workspace::gemini_settings_path());
    // The text is complete before the write starts, so a document that cannot be serialised leaves
    // the existing file as it was.
    const auto text = TRY(workspace::pretty_json(doc, "settings.json"));
    if (auto written = core::write_file_atomic(path, text); !written)
        return std::unexpected(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {"settings.json", written.error()}));
    return {};
}

// The model entry is replaced whole, not merged. With a key given, {"security":{"auth":{"x":1}}}
// keeps "x" and gains "selectedType" beside it.
void apply_to_document(json& doc, const ApiConfig& config) {
    if (config.model.empty()) doc.erase("model");
    else doc["model"] = json{{"name", config.model}};
    // Without a key the auth choice stays as found, so a profile that only names a model does not
    // change how the user logs in.
    if (config.api_key.empty()) return;
    // Only an absent key is created: one that holds null or anything else is the user's.
    if (!doc.contains("security")) doc["security"] = json::object();
    // A reference into doc, not a copy, so the changes below land in the document itself.
    auto& security = doc["security"];
    if (!security.is_object()) return;
    if (!security.contains("auth")) security["auth"] = json::object();
    auto& auth = security["auth"];
    if (!auth.is_object()) return;
    auth["selectedType"] = kKeyMode;
}

Fallible<void> apply_api_profile(const ApiConfig& config) {
    TRY(workspace::ensure_gemini_home());
    auto doc = TRY(read_settings_for_edit());
    apply_to_document(doc, config);
    return write_settings(doc);
}

Fallible<ApiConfig> read_api_config() {
    ApiConfig config{process_env("GEMINI_API_KEY").value_or(""), ""};
    // Any JSON reads; only an object can name a model.
    const auto doc = TRY(read_settings_json());
    if (!doc.is_object()) return config;
    // Two shapes are read: {"model":{"name":"x"}} and {"model":"x"} both give "x". Anything else
    // leaves the model empty.
    if (auto model = doc.find("model"); model != doc.end()) {
        if (model->is_object() && model->contains("name") && (*model)["name"].is_string())
            config.model = (*model)["name"].get<std::string>();
        else if (model->is_string())
            config.model = model->get<std::string>();
    }
    return config;
}

// Not parsed, so a file with broken JSON can still be read as text.
Fallible<std::string> read_settings_text() {
    const auto path = TRY(workspace::gemini_settings_path());
    return TRY(workspace::read_local_text(path, "settings.json")).value_or(std::string());
}

Fallible<void> write_settings_text(std::string_view content) {
    TRY(workspace::ensure_gemini_home());
    const auto path = TRY(workspace::gemini_settings_path());
    if (auto written = core::write_file_atomic(path, content); !written)
        return std::unexpected(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {"settings.json", written.error()}));
    return {};
}

// CLOUDSDK_CONFIG names the gcloud folder itself, so it replaces the whole default path and not
// just the home part. The result is where the file would be; the caller tests whether it exists.
std::optional<fs::path> application_default_credentials() {
    if (auto dir = process_env("CLOUDSDK_CONFIG"); dir && !dir->empty())
        return fs::path(*dir) / "application_default_credentials.json";
    auto home = core::home_dir();
    if (!home) return std::nullopt;
    return *home / ".config" / "gcloud" / "application_default_credentials.json";
}

nlohmann::ordered_json to_json(const AuthStatus& status) { return core::record_json(status); }
core::RecordType record_type(const AuthStatus*) { return core::record_type_of<AuthStatus>("GeminiAuthStatus"); }

Fallible<AuthStatus> auth_status(database::Database& db, ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    bool has_oauth = false, has_env_key = false;
    // The environment of the host is not looked at, so has_env_key stays false and the mode can
    // only be "api_key", "oauth" or "none".
    if (auto host = workspace::remote_host_id(workspace_id)) {
        // The host's own GEMINI_HOME moves its login files, as it moves its settings.json.
        const auto dir = workspace::resolve_remote_expr(pool, *host, workspace::remote_tool_path<core::kGeminiTool>());
        for (const char* name : {"oauth_creds.json", "credentials.json", ".credentials.json"}) {
            // A folder that did not resolve or a check that failed counts as no file, so a
            // connection problem is not reported as an error by this loop.
            auto exists = dir ? ssh::remote_path_exists(pool, *host, *dir + "/" + name) : Fallible<bool>(false);
            if (exists && *exists) {
                has_oauth = true;
                break;
            }
        }
    } else {
        const auto home = TRY(workspace::gemini_home());
        std::error_code ec;
        for (const char* name : {"oauth_creds.json", "credentials.json", ".credentials.json"})
            if (fs::exists(home / name, ec)) has_oauth = true;
        // The gcloud credentials are a fallback, looked for only when Gemini's own folder has no
        // login file.
        if (!has_oauth)
            if (auto adc = application_default_credentials()) has_oauth = fs::exists(*adc, ec);
        auto key = process_env("GEMINI_API_KEY");
        has_env_key = key && !key->empty();
    }
    const auto active = TRY(active_profile(db, workspace_id));
    const bool has_profile_key = active && !active->api_key.empty();
    // The first match wins: a profile key with a login file beside it gives "api_key", while
    // has_oauth is still reported as true.
    std::string mode = has_profile_key ? "api_key" : has_env_key ? "env_api_key" : has_oauth ? "oauth" : "none";
    return AuthStatus{std::move(mode), has_oauth, has_env_key || has_profile_key, has_env_key, has_profile_key,
                      active ? std::optional(active->name) : std::nullopt};
}

Fallible<std::optional<std::string>> active_api_key(database::Database& db) {
    const auto active = TRY(active_local_profile(db, kGemini));
    if (!active || active->api_key.empty()) return std::optional<std::string>();
    return std::optional<std::string>(active->api_key);
}

// Blank values are left out instead of being set to nothing, and with no active profile the map is
// empty.
Fallible<std::map<std::string, std::string>> active_env(database::Database& db) {
    std::map<std::string, std::string> env;
    const auto active = TRY(active_local_profile(db, kGemini));
    if (!active) return env;
    if (!active->api_key.empty()) env["GEMINI_API_KEY"] = active->api_key;
    if (!active->base_url.empty()) env["GOOGLE_GEMINI_BASE_URL"] = active->base_url;
    return env;
}

Fallible<std::vector<api_config::ApiProfile>> list_profiles(database::Database& db, std::string_view workspace_id) {
    return list_key_profiles(db, kGeminiFamily, workspace_id);
}

Fallible<api_config::ApiProfile> create_profile(database::Database& db, const ProfileInput& input,
                                                std::string_view workspace_id) {
    return create_key_profile(db, kGeminiFamily, input, workspace_id);
}

Fallible<void> update_profile(database::Database& db, const std::string& id, const ProfileInput& input) {
    // The file is rewritten only when the helper hands back a profile; otherwise settings.json
    // stays as it is.
    const auto saved = TRY(update_key_profile(db, kGeminiFamily, id, input));
    if (!saved) return {};
    return apply_api_profile({saved->api_key, saved->model});
}

Fallible<void> delete_profile(database::Database& db, const std::string& id) {
    return delete_key_profile(db, kGeminiFamily, id);
}

Fallible<void> switch_profile(database::Database& db, const std::optional<std::string>& id, std::string_view workspace_id) {
    if (workspace::remote_host_id(workspace_id)) {
        TRY(set_active_profile(db, workspace_id, kGemini, id));
        core::log::info("tarnlex_lib::commands::gemini_config", "[remote] switch_gemini_api_profile in {} → 仅更新 DB",
                        workspace_id);
        return {};
    }
    // The file is checked before the activation, so an unreadable settings.json changes nothing.
    auto doc = TRY(read_settings_for_edit());
    TRY(set_active_profile(db, workspace_id, kGemini, id));
    if (id) {
        const auto profile = TRY_MSG(api_config::get_profile(db, *id));
        if (!profile) return {};
        return apply_api_profile({profile->api_key, profile->model});
    }
    const auto path = TRY(workspace::gemini_settings_path());
    std::error_code ec;
    // With no file there is no model to take out, so none is created just for that.
    if (!fs::exists(path, ec)) return {};
    // Only the model goes; the auth type and the other settings are written back as they were
    // read.
    doc.erase("model");
    return write_settings(doc);
}

std::optional<fs::path> find_file_recursive(const fs::path& dir, std::string_view needle, std::string_view suffix) {
    return gemini_find(dir, needle, suffix, 0);
}

}  // namespace tarnlex::tool_config::gemini_cli
