#pragma once
// Adding a Codex account through the tool's own `codex login`: prepare stores the current login
// as a profile and moves auth.json aside to auth.json.adding-new, finalize stores the new login
// and disposes of the backup, abort puts the backup back. The files on disk are the whole state.
// A backup is deleted only when a stored profile holds its login; every archive is owner-only.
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

namespace tarnlex::codex_config {

struct PrepareCodexLoginResult {
    std::string codex_home_label;
    bool silent_imported = false;
    bool had_previous = false;
};
constexpr auto fields_of(const PrepareCodexLoginResult*) {
    using R = PrepareCodexLoginResult;
    return std::tuple{core::field("codexHomeLabel", &R::codex_home_label),
                      core::field("silentImported", &R::silent_imported),
                      core::field("hadPrevious", &R::had_previous)};
}
nlohmann::ordered_json to_json(const PrepareCodexLoginResult& result);

// Runs "set -e; umask 077; f=<quoted path>; <body>" on the host; its standard output.
// A non-zero exit is "<label> (exit=<status>): <stderr>".
Fallible<std::string> run_auth_script(ssh::SshConnectionPool& pool, const std::string& host_id, std::string_view path,
                                      std::string_view body, std::string_view label);
// Shell text keeping the three newest "$f<suffix>*" files (by modification time).
std::string remote_prune_snippet(std::string_view suffix);
// Keeps the three newest files named "<name of path><suffix>*" beside path; never fails.
void prune_archives(const std::filesystem::path& path, std::string_view suffix);
// Whether a stored profile of the workspace holds the login of this auth.json text.
bool backup_is_stored(database::Database& db, std::string_view workspace_id, std::string_view text);
// Removes the provider selection and our provider entries from the workspace's config.toml.
Fallible<void> clean_provider_leftovers(ssh::SshConnectionPool& pool, std::string_view workspace_id);

Fallible<PrepareCodexLoginResult> prepare_new_codex_login(database::Database& db, ssh::SshConnectionPool& pool,
                                                          std::string_view workspace_id);
Fallible<api_config::ApiProfile> finalize_new_codex_login(database::Database& db, ssh::SshConnectionPool& pool,
                                                          const std::optional<std::string>& name,
                                                          std::string_view workspace_id);
// The outcome text: "已还原原账号" or "登录前无账号，已清空".
Fallible<std::string> abort_new_codex_login(ssh::SshConnectionPool& pool, std::string_view workspace_id);

// At start: a local backup without auth.json (an interrupted prepare) goes back; logged.
void restore_interrupted_codex_login();

}  // namespace tarnlex::codex_config
