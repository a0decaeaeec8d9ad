#pragma once
// Pi's auth.json: one credential entry per provider. Every change reads the whole file, replaces,
// adds or removes one member and writes everything back, so another provider's login is never
// touched; a file that cannot be read or parsed stops the change instead of being replaced. The
// file holds keys and logins: written owner-only here, chmod 600 on a host.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::tool_config::pi {

using json = nlohmann::json;

// The Pi API type written for a provider id of the user's own endpoint (trimmed lookup); none for
// a provider Pi knows.
std::optional<std::string_view> custom_provider_api(std::string_view provider);

// Missing or blank is {}; "读取 auth.json 失败: {err}" or "解析 auth.json 失败: {err}" otherwise.
// The parsed value comes back whatever its kind.
Fallible<json> read_auth_json();
// Pretty, one line feed, mode 0600 ("创建 Pi 配置目录失败", "序列化失败", "写入 auth.json 失败").
Fallible<void> write_auth_json(const json& value);

// Set the trimmed provider's member of doc (a non-object becomes {}): an api_key entry with the
// trimmed key ("provider 不能为空"), or a stored credential text ("凭据 JSON 解析失败: {err}").
Fallible<void> set_api_key_entry(json& doc, std::string_view provider, std::string_view key);
Fallible<void> set_credential_entry(json& doc, std::string_view provider, std::string_view credential);
// Read, set, write locally.
Fallible<void> set_auth_api_key(std::string_view provider, std::string_view key);
Fallible<void> restore_credential_locally(std::string_view provider, std::string_view credential);
// Removes the trimmed provider's member; true when there was one.
bool remove_entry(json& doc, std::string_view provider);

// The same file in a workspace; remote writes end with chmod 600.
Fallible<json> read_auth_json_in_workspace(ssh::SshConnectionPool& pool, std::string_view workspace_id);
Fallible<void> write_auth_json_in_workspace(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                            const json& value);

// A login of auth.json: its provider and type ("unknown" where the entry names none).
struct Credential {
    std::string provider;
    std::string auth_type;
};
constexpr auto fields_of(const Credential*) {
    using R = Credential;
    return std::tuple{core::field("provider", &R::provider), core::field("authType", &R::auth_type)};
}
struct AuthStatus {
    std::vector<Credential> credentials;  // by provider
    std::string auth_path;
};
constexpr auto fields_of(const AuthStatus*) {
    using R = AuthStatus;
    return std::tuple{core::field("credentials", &R::credentials), core::field("authPath", &R::auth_path)};
}
nlohmann::ordered_json to_json(const AuthStatus& status);
// Never fails: an unreadable file lists nothing.
AuthStatus auth_status();

// The trimmed provider's member as compact JSON, none without one ("序列化凭据失败: {err}").
Fallible<std::optional<std::string>> current_login_entry(std::string_view provider);
// The same from a document already read.
Fallible<std::optional<std::string>> entry_text(const json& doc, std::string_view provider);

}  // namespace tarnlex::tool_config::pi
