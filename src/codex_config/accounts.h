#pragma once
// Codex logins and the profiles that store them: the current auth.json of a workspace, finding
// and saving the OAuth profile of an account, handing a login to the shared credential vault,
// and the account-info, import and auth-status bodies. A stored login goes back to the account
// it belongs to: the vault's copy is used only when it is the same account.
#include <optional>
#include <string>
#include <string_view>

#include "api_config/api_profile.h"
#include "codex_config/identity.h"
#include "core/agent_tools.h"
#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::database {
class Database;
}
namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::codex_config {

using core::kCodex;
inline constexpr std::string_view kCodexOAuthProvider = "openai-oauth";

// Offers the login to the vault under "codex:<e-mail>" when it is fresher; never fails.
void reconcile_codex_oauth(std::string_view text);

// The workspace's auth.json text, none when it does not exist.
Fallible<std::optional<std::string>> read_current_auth_text(ssh::SshConnectionPool& pool, std::string_view workspace_id);
// "<remote Codex home>/auth.json" on the host.
Fallible<std::string> remote_auth_json_path(ssh::SshConnectionPool& pool, const std::string& host_id);
// A remote file's text, none when missing, else "读取远程 {path} 失败: {err}".
Fallible<std::optional<std::string>> read_remote_optional(ssh::SshConnectionPool& pool, const std::string& host_id,
                                                          const std::string& path);

// The first Codex OAuth profile of the workspace (oldest first) whose login is that account.
Fallible<std::optional<api_config::ApiProfile>> find_profile_by_identity(database::Database& db,
                                                                         std::string_view workspace_id,
                                                                         const CodexIdentity& identity);
// Stores the login as a profile (refreshing existing's name and payload); the profile id.
Fallible<std::string> save_oauth_profile(database::Database& db, std::string_view workspace_id, std::string_view auth_text,
                                         const std::string& name, const std::optional<api_config::ApiProfile>& existing);
// The auth.json text of a stored OAuth profile: the vault's copy when the vault holds one for the
// same account, else the stored one.
Fallible<std::string> oauth_profile_auth_json(const api_config::ApiProfile& profile);

// The command bodies.
// The login's account (the profile's, or the one in place without a profile id); none when it
// is no readable OAuth login.
Fallible<std::optional<CodexIdentity>> codex_account_info(database::Database& db, ssh::SshConnectionPool& pool,
                                                          const std::optional<std::string>& profile_id,
                                                          std::string_view workspace_id);
Fallible<api_config::ApiProfile> import_codex_oauth_as_profile(database::Database& db, ssh::SshConnectionPool& pool,
                                                               const std::string& name, std::string_view workspace_id);
// Which login auth.json holds; a conflict where an OpenAI key in the environment would win over
// a local OAuth login.
struct CodexAuthStatus {
    std::string mode;
    bool has_valid_auth = false;
    bool auth_file_exists = false;
    std::string auth_file_path;
    bool env_api_key_conflict = false;
};
constexpr auto fields_of(const CodexAuthStatus*) {
    using R = CodexAuthStatus;
    return std::tuple{core::field("mode", &R::mode), core::field("hasValidAuth", &R::has_valid_auth),
                      core::field("authFileExists", &R::auth_file_exists),
                      core::field("authFilePath", &R::auth_file_path),
                      core::field("envApiKeyConflict", &R::env_api_key_conflict)};
}
nlohmann::ordered_json to_json(const CodexAuthStatus& status);
Fallible<CodexAuthStatus> codex_auth_status(ssh::SshConnectionPool& pool, std::string_view workspace_id);

}  // namespace tarnlex::codex_config
