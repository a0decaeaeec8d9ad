/*
 * Edits and reports Pi's auth.json, here or on a host. set_api_key_entry, set_credential_entry and
 * remove_entry change a document in memory only; the caller reads it first and writes it back
 * afterwards, as set_auth_api_key and restore_credential_locally do. Provider ids are trimmed
 * before they serve as member names, so storage and lookup agree.
 */
#include "tool_config/pi/auth_file.h"

#include <algorithm>
#include <fmt/format.h>
#include <tuple>
#include <vector>

#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "tool_config/pi/local_files.h"
#include "tool_config/pi/paths.h"
#include "workspace/remote_path.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::tool_config::pi {

// The match is exact after trimming: " openai-compat " gives "openai-completions", while
// "OpenAI-Compat" gives none.
std::optional<std::string_view> custom_provider_api(std::string_view provider) {
    if (core::trim(provider) == "openai-compat") return "openai-completions";
    return std::nullopt;
}

Fallible<json> read_auth_json() { return workspace::read_local_json_for_edit(TRY(auth_json_path()), "auth.json"); }

Fallible<void> write_auth_json(const json& value) {
    return write_agent_json(TRY(auth_json_path()), value, "auth.json", core::NewFileMode::OwnerOnly);
}

Fallible<void> set_api_key_entry(json& doc, std::string_view provider, std::string_view key) {
    const auto id = core::trim(provider);
    // Checked before doc is touched, so a refused provider leaves the document as it was.
    if (id.empty()) return std::unexpected(core::say("tool_config.provider_empty", "provider 不能为空"));
    if (!doc.is_object()) doc = json::object();
    // The whole entry is replaced, so an OAuth login stored under the same provider gives way to
    // the key.
    doc[id] = json{{"type", "api_key"}, {"key", core::trim(key)}};
    return {};
}

Fallible<void> set_credential_entry(json& doc, std::string_view provider, std::string_view credential) {
    json parsed;
    try {
        // Parsing comes before any change to doc, so bad text leaves it intact. Any valid JSON
        // kind is accepted, not just an object.
        parsed = core::parse_json_or_throw(credential);
    } catch (const json::exception& e) {
        // nlohmann's own what() can quote the last input it read, which here would be part of a
        // credential.
        return std::unexpected(core::say("accounts.credentials_json_unparsed", "凭据 JSON 解析失败: {reason}", {core::parse_error_without_text(e)}));
    }
    if (!doc.is_object()) doc = json::object();
    doc[core::trim(provider)] = std::move(parsed);
    return {};
}

Fallible<void> set_auth_api_key(std::string_view provider, std::string_view key) {
    auto doc = TRY(read_auth_json());
    TRY(set_api_key_entry(doc, provider, key));
    return write_auth_json(doc);
}

Fallible<void> restore_credential_locally(std::string_view provider, std::string_view credential) {
    auto doc = TRY(read_auth_json());
    TRY(set_credential_entry(doc, provider, credential));
    return write_auth_json(doc);
}

bool remove_entry(json& doc, std::string_view provider) {
    // nlohmann's erase by key throws on a non-object, so the kind is checked first.
    return doc.is_object() && doc.erase(core::trim(provider)) > 0;
}

Fallible<json> read_auth_json_in_workspace(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    return workspace::read_json_for_edit(pool, workspace_id, TRY(auth_json_address()));
}

Fallible<void> write_auth_json_in_workspace(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                            const json& value) {
    const auto file = TRY(auth_json_address());
    auto text = TRY(workspace::pretty_json(value, "auth.json"));
    text += '\n';
    TRY(workspace::write_text(pool, workspace_id, file, text, core::NewFileMode::OwnerOnly));
    // chmod needs the file to exist, so it follows the write; a local workspace has no host and
    // skips it.
    if (auto host = workspace::remote_host_id(workspace_id)) workspace::remote_chmod(pool, *host, kRemoteAuthJson, "600");
    return {};
}

nlohmann::ordered_json to_json(const AuthStatus& status) { return core::record_json(status); }
core::RecordType record_type(const AuthStatus*) { return core::record_type_of<AuthStatus>("PiAuthStatus"); }

AuthStatus auth_status() {
    AuthStatus status;
    if (auto doc = read_auth_json(); doc && doc->is_object()) {
        for (const auto& [provider, entry] : doc->items()) {
            // An entry {"type":"oauth"} lists as "oauth"; a bare string, or an object whose type
            // is a number, lists as "unknown".
            const bool typed = entry.is_object() && entry.contains("type") && entry["type"].is_string();
            status.credentials.push_back({provider, typed ? entry["type"].get<std::string>() : "unknown"});
        }
    }
    std::sort(status.credentials.begin(), status.credentials.end(),
              [](const Credential& a, const Credential& b) { return std::tie(a.provider, a.auth_type) < std::tie(b.provider, b.auth_type); });
    const auto path = auth_json_path();
    // An unresolved path becomes an empty string, so the status can still be returned.
    status.auth_path = path ? path->string() : std::string();
    return status;
}

Fallible<std::optional<std::string>> entry_text(const json& doc, std::string_view provider) {
    const auto id = core::trim(provider);
    // Success holding no value means no such entry; the error is kept for an entry that cannot be
    // serialised.
    if (!doc.is_object() || !doc.contains(id)) return std::optional<std::string>();
    try {
        return std::optional<std::string>(core::dump_json(doc.at(id)));
    } catch (const json::exception& e) {
        return std::unexpected(core::say("tool_config.credential_unserialised", "序列化凭据失败: {reason}", {e.what()}));
    }
}

Fallible<std::optional<std::string>> current_login_entry(std::string_view provider) {
    return entry_text(TRY(read_auth_json()), provider);
}

}  // namespace tarnlex::tool_config::pi
