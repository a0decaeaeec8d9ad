#pragma once
// Adding a Claude Code account through the tool's own `claude /login`: prepare stores the
// current login as a profile and moves the login files aside (side files ".adding-new"),
// finalize stores the new login and makes it active, abort puts the previous login back.
// The side files are the whole state between the calls. A side file is deleted only when a
// stored profile holds its login; otherwise it stays as ".replaced.<stamp>", owner-only.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api_config/api_profile.h"
#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::database {
class Database;
}
namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::accounts {

struct PrepareNewLoginResult {
    std::string claude_config_dir;
    bool silent_imported = false;
};
constexpr auto fields_of(const PrepareNewLoginResult*) {
    using R = PrepareNewLoginResult;
    return std::tuple{core::field("claudeConfigDir", &R::claude_config_dir),
                      core::field("silentImported", &R::silent_imported)};
}
nlohmann::ordered_json to_json(const PrepareNewLoginResult& result);

// <directory of .claude.json>/.claude.json.adding-new ("无法定位 .claude.json 父目录").
Fallible<std::filesystem::path> claude_json_side_path();
// Moves a left-over side file to "<its name>.<stamp>-<tag>" beside it, owner-only; nothing to do
// when there is none. "归档历史 {name} 失败: {err}".
Fallible<void> archive_stale_side_file(const std::filesystem::path& path, std::string_view name);

Fallible<PrepareNewLoginResult> prepare_new_account_login(database::Database& db, ssh::SshConnectionPool& pool,
                                                          std::string_view workspace_id);
Fallible<api_config::ApiProfile> finalize_new_account_login(database::Database& db, ssh::SshConnectionPool& pool,
                                                            const std::optional<std::string>& name,
                                                            std::string_view workspace_id,
                                                            const std::optional<std::string>& model);
Fallible<void> abort_new_account_login(ssh::SshConnectionPool& pool, std::string_view workspace_id);

}  // namespace tarnlex::accounts
