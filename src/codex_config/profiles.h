#pragma once
// Codex profiles (rows of api_profiles with tool "codex"): create, update, delete, and the
// switch that makes one take effect. A switch applies first and marks the profile active only
// when the apply succeeded, locally and on remote hosts alike.
#include <optional>
#include <string>
#include <string_view>

#include "api_config/api_profile.h"
#include "core/error.h"

namespace tarnlex::database {
class Database;
}
namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::codex_config {

using CodexProfileFields = api_config::KeyProfileInput;

// A new API-key profile, neither activated nor applied ("创建 Codex 配置后无法查询到记录").
Fallible<api_config::ApiProfile> create_codex_api_profile(database::Database& db, const CodexProfileFields& fields,
                                                          std::string_view workspace_id);
// Updates the row ("Codex 配置 '{id}' 不存在") and re-applies it when it is the active local one.
Fallible<void> update_codex_api_profile(database::Database& db, const std::string& id, const CodexProfileFields& fields);
// Deletes the row ("Codex 配置 '{id}' 不存在"); the Codex files stay as they are.
Fallible<void> delete_codex_api_profile(database::Database& db, const std::string& id);

// Makes the profile (none: no profile) the workspace's active Codex profile and applies it.
Fallible<void> switch_codex_api_profile(database::Database& db, ssh::SshConnectionPool& pool,
                                        const std::optional<std::string>& id, std::string_view workspace_id);

}  // namespace tarnlex::codex_config
