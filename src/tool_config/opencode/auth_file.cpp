/*
 * Reads and changes OpenCode's auth.json, on this machine as a parsed object and in a workspace as
 * plain text. Local changes follow one path: read_auth_for_edit gives the current object, the
 * caller changes its own members, and write_auth puts the whole object back. sync_claude_login
 * takes the same path after looking for a login in Claude's settings and then in its stored
 * credentials. Functions that may be the first to create the file make the data folder beforehand.
 */
#include "tool_config/opencode/auth_file.h"

#include <fmt/format.h>

#include "api_config/claude_oauth.h"
#include "core/files.h"
#include "core/json_decode.h"
#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "tool_config/opencode/paths.h"
#include "workspace/file_transport.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;

namespace tarnlex::tool_config::opencode {
namespace {

// The prefix is the caller's wording, so the same failure reads differently for an API
// configuration and for a login sync. A folder that already exists is not an error.
Fallible<void> create_opencode_data_dir(std::string_view failure_prefix) {
    const auto dir = TRY(data_dir());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", failure_prefix, ec.message()));
    return {};
}

// Follows the keys one level at a time and gives null as soon as a level is not an object, a key
// is absent, or the end is not a non-empty string. The pointer leads into doc, so doc must outlive
// its use.
const std::string* nonempty_string_at(const json& doc, std::initializer_list<std::string_view> path) {
    const json* at = &doc;
    for (auto key : path) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    if (!at->is_string() || at->get_ref<const std::string&>().empty()) return nullptr;
    return &at->get_ref<const std::string&>();
}

// The key is copied into the new object, so the login stays valid after the parsed settings are
// gone.
std::optional<json> claude_key_login(const std::string& settings_text) {
    const json settings = core::parse_json(settings_text);
    if (const auto* key = nonempty_string_at(settings, {"env", "ANTHROPIC_API_KEY"}))
        return json{{"type", "api"}, {"key", *key}};
    return std::nullopt;
}

std::optional<json> claude_oauth_login() {
    auto credentials = api_config::read_claude_credentials();
    if (!credentials || !credentials->is_object()) return std::nullopt;
    auto oauth = credentials->find("claudeAiOauth");
    if (oauth == credentials->end() || !oauth->is_object()) return std::nullopt;
    const auto* access = nonempty_string_at(*oauth, {"accessToken"});
    auto refresh = oauth->find("refreshToken");
    auto expires = oauth->find("expiresAt");
    // All three parts must be there. The access token must not be empty, while the refresh token
    // only has to be a string; the expiry must be an integer and is copied in the unit it was
    // stored in.
    if (!access || refresh == oauth->end() || !refresh->is_string() || expires == oauth->end() ||
        !expires->is_number_integer())
        return std::nullopt;
    return json{{"type", "oauth"}, {"access", *access}, {"refresh", *refresh}, {"expires", *expires}};
}

}  // namespace

core::RecordType record_type(const ApiConfig*) { return core::record_type_of<ApiConfig>("OpenCodeApiConfig"); }
nlohmann::ordered_json to_json(const ApiConfig& config) { return core::record_json(config); }

Fallible<ApiConfig> api_config_from_json(const json& value) {
    try {
        // Braced initialisation runs left to right, so when several keys are bad the message is
        // about the first in the order provider, api_key, base_url, model.
        return ApiConfig{core::field<std::string>(value, "provider"), core::field<std::string>(value, "api_key"),
                         core::field<std::string>(value, "base_url"), core::field<std::string>(value, "model")};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Fallible<json> read_auth_for_edit() {
    const auto path = TRY(auth_json_path());
    auto text = TRY(workspace::read_local_text(path, "auth.json"));
    // An empty object lets the first change create the file by the same merge that later changes
    // use.
    if (!text || core::is_blank(*text)) return json::object();
    json doc;
    try {
        doc = core::parse_json_or_throw(*text);
    } catch (const json::exception& e) {
        return std::unexpected(core::say("tool_config.file_unparsed", "解析 {file} 失败: {reason}", {"auth.json", core::parse_error_without_text(e)}));
    }
    // Callers set and erase members by name, which nlohmann::json refuses with an exception on an
    // array or a plain value, so such a document must end here.
    if (!doc.is_object()) return std::unexpected(core::say("tool_config.file_unparsed", "解析 {file} 失败: {reason}", {"auth.json", core::say("tool_config.not_object", "顶层不是 JSON 对象")}));
    return doc;
}

// Writes doc as the complete new content. A caller must therefore start from read_auth_for_edit,
// or the members it did not know of are lost.
Fallible<void> write_auth(const json& doc) {
    const auto path = TRY(auth_json_path());
    const auto text = TRY(workspace::pretty_json(doc, "auth.json"));
    if (auto written = core::write_file_atomic(path, text, core::NewFileMode::OwnerOnly); !written)
        return std::unexpected(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {"auth.json", written.error()}));
    return {};
}

Fallible<void> write_auth_entry(const ApiConfig& config) {
    TRY(create_opencode_data_dir("创建 opencode 目录失败"));
    auto doc = TRY(read_auth_for_edit());
    // An empty field leaves the stored value as it is: provider "openai" with an empty key changes
    // the provider and keeps the old token. Removing values is the work of clear_auth_entry. The
    // base URL and model are not stored here.
    if (!config.provider.empty()) doc["provider"] = config.provider;
    if (!config.api_key.empty()) doc["token"] = config.api_key;
    return write_auth(doc);
}

Fallible<ApiConfig> read_api_config() {
    ApiConfig config;
    const auto path = TRY(auth_json_path());
    auto text = TRY(workspace::read_local_text(path, "auth.json"));
    if (!text || core::is_blank(*text)) return config;
    json doc;
    try {
        doc = core::parse_json_or_throw(*text);
    } catch (const json::exception& e) {
        return std::unexpected(core::say("tool_config.file_unparsed", "解析 {file} 失败: {reason}", {"auth.json", core::parse_error_without_text(e)}));
    }
    // More lenient than the reader for edits: nothing is written back from here, so another kind
    // of document simply yields an empty configuration.
    if (!doc.is_object()) return config;
    if (auto it = doc.find("provider"); it != doc.end() && it->is_string()) config.provider = it->get<std::string>();
    if (auto it = doc.find("token"); it != doc.end() && it->is_string()) config.api_key = it->get<std::string>();
    return config;
}

Fallible<void> clear_auth_entry() {
    const auto path = TRY(auth_json_path());
    std::error_code ec;
    // Without this check a missing file would be read as an empty object and then written, so
    // clearing would create it.
    if (!fs::exists(fs::symlink_status(path, ec))) return {};
    auto doc = TRY(read_auth_for_edit());
    // Erasing an absent key does nothing, so the file is written again even when neither member
    // was there.
    doc.erase("provider");
    doc.erase("token");
    return write_auth(doc);
}

Fallible<std::string> read_auth_text(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    return workspace::read_text_or_empty(pool, workspace_id, TRY(auth_address(workspace_id)));
}

// The content is not parsed, so text that is not valid JSON is passed on as it stands, unlike in
// write_auth.
Fallible<void> write_auth_text(ssh::SshConnectionPool& pool, std::string_view workspace_id, std::string_view content) {
    return workspace::write_text(pool, workspace_id, TRY(auth_address(workspace_id)), content,
                                 core::NewFileMode::OwnerOnly);
}

Fallible<std::string> sync_claude_login() {
    TRY(create_opencode_data_dir("创建 opencode 数据目录失败"));
    // A settings.json that exists but cannot be read ends the sync rather than falling through
    // to another login than the one the user set.
    const auto settings = TRY(workspace::read_local_text(TRY(workspace::claude_settings_path()), "settings.json"));
    std::string mode = "api_key";
    // The settings key wins over a stored OAuth login; a missing settings file, or one without a
    // usable key, leads on to the credentials.
    auto login = settings ? claude_key_login(*settings) : std::nullopt;
    if (!login) {
        login = claude_oauth_login();
        mode = "oauth";
    }
    if (!login) return std::unexpected(core::say("tool_config.no_claude_login", "未找到 Claude 认证信息（settings.json 或 .credentials.json / Keychain）"));
    // Merged, so the logins of OpenCode's other providers stay.
    auto doc = TRY(read_auth_for_edit());
    // The entry is replaced whole, so nothing of the other mode lingers: going from oauth to
    // api_key leaves type and key, without access, refresh or expires.
    doc["anthropic"] = std::move(*login);
    TRY(write_auth(doc));
    // The mode is answered after the write has succeeded, so it describes a login that is now in
    // the file.
    return mode;
}

}  // namespace tarnlex::tool_config::opencode
