#pragma once
// Grok's config.toml on disk and on a host: the local reads and writes, the managed block applied
// and cleared, the model list of a custom endpoint, and the auth summary. A file that exists but
// cannot be read is never overwritten, and a file that holds a key is written owner-only.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record_json.h"
#include "http/client.h"
#include "tool_config/limits.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::tool_config::grok {

// The local text, "" when missing; "读取 config.toml 失败: {err}".
Fallible<std::string> read_config_text();
// The home, then the whole file ("写入 config.toml 失败: {err}"); with owner_only it ends 0600.
Fallible<void> write_config_text(std::string_view text, bool owner_only = false);

// The known models, then the ids GET <base>/models lists, then the extra names; never fails.
std::vector<std::string> fetch_models(std::string_view base_url, std::string_view key,
                                      const std::vector<std::string>& extra, const std::optional<http::Proxy>& proxy,
                                      std::chrono::milliseconds timeout = limits::kModelListTimeout);

Fallible<void> apply_api_profile_local(std::string_view base_url, std::string_view key,
                                       const std::vector<std::string>& extra, const std::optional<http::Proxy>& proxy);
// Writes a saved login to auth.json after removing the block ("该档案里的登录凭据已损坏或为空，无法切换").
Fallible<void> apply_oauth_profile_local(std::string_view login_text);
// Nothing to do for an empty or unreadable file.
Fallible<void> clear_managed_block();
// Locally as clear_managed_block; on a host a read failure is the error and an unchanged text is
// not written.
Fallible<void> clear_managed_block_in_workspace(ssh::SshConnectionPool& pool, std::string_view workspace_id);

struct AuthStatus {
    std::string mode;  // "custom_model", "oauth", "env_api_key", "none"
    bool has_valid_auth = false;
    bool auth_file_exists = false;
    std::string auth_file_path;
    bool has_custom_model = false;
    bool has_env_api_key = false;
};
constexpr auto fields_of(const AuthStatus*) {
    using R = AuthStatus;
    return std::tuple{core::field("mode", &R::mode), core::field("hasValidAuth", &R::has_valid_auth),
                      core::field("authFileExists", &R::auth_file_exists),
                      core::field("authFilePath", &R::auth_file_path),
                      core::field("hasCustomModel", &R::has_custom_model),
                      core::field("hasEnvApiKey", &R::has_env_api_key)};
}
nlohmann::ordered_json to_json(const AuthStatus& status);
// Which credential source Grok runs on here; fails only when the home cannot be found.
Fallible<AuthStatus> auth_status();

}  // namespace tarnlex::tool_config::grok
