#pragma once
// Kimi Code's config.toml on disk: the local reads and checked writes, the managed block applied
// and cleared, the default-model repair, the workspace reads and writes, and the auth summary.
// A file that exists but cannot be read is never overwritten.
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

namespace tarnlex::tool_config::kimi_code {

// The local text, "" when missing; "读取 config.toml 失败: {err}".
Fallible<std::string> read_config_text();
// Duplicate-header check, then the home folder ("创建 .kimi-code 目录失败: {err}"), then the
// whole file through a temporary file ("写入 config.toml 失败: {err}"). With owner_only the file
// ends 0600 (it holds a key); otherwise an existing file keeps its mode.
Fallible<void> write_config_text(std::string_view text, bool owner_only = false);

Fallible<void> apply_profile_block(std::string_view base_url, std::string_view key, std::string_view model);
// Nothing to do for an empty or unreadable file.
Fallible<void> clear_managed_block();
// Errors are only logged.
void fix_default_model();

Fallible<std::string> read_config_in_workspace(ssh::SshConnectionPool& pool, std::string_view workspace_id);
// Duplicate-header check first. With owner_only the file is made 0600 (locally and on the host).
Fallible<void> write_config_in_workspace(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                         std::string_view text, bool owner_only = false);

struct AuthStatus {
    std::string mode;  // "api_key", "oauth", "none"
    bool has_valid_auth = false;
    bool has_oauth_credentials = false;
    std::string credentials_dir;
    bool has_api_key = false;
    std::string config_path;
    std::string default_model;
    std::vector<std::string> model_aliases;
    bool needs_default_model = false;
    bool oauth_provider_configured = false;
};
constexpr auto fields_of(const AuthStatus*) {
    using R = AuthStatus;
    return std::tuple{core::field("mode", &R::mode), core::field("hasValidAuth", &R::has_valid_auth),
                      core::field("hasOauthCredentials", &R::has_oauth_credentials),
                      core::field("credentialsDir", &R::credentials_dir), core::field("hasApiKey", &R::has_api_key),
                      core::field("configPath", &R::config_path), core::field("defaultModel", &R::default_model),
                      core::field("modelAliases", &R::model_aliases),
                      core::field("needsDefaultModel", &R::needs_default_model),
                      core::field("oauthProviderConfigured", &R::oauth_provider_configured)};
}
nlohmann::ordered_json to_json(const AuthStatus& status);
// The status from a config text and whether credential files exist (paths left empty).
AuthStatus auth_status_of(std::string_view config_text, bool has_credentials);
// The local status; fails only when the Kimi home cannot be found.
Fallible<AuthStatus> auth_status();

// Trims the alias ("模型别名不能为空"), then sets the local default model.
Fallible<void> set_default_model(std::string_view alias);

}  // namespace tarnlex::tool_config::kimi_code
