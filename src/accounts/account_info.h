#pragma once
// Who Claude Code is signed in as and how a workspace's Claude Code is set up, read from its
// files only: no request, no token decoded. Not being signed in is an answer, not an error.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::database {
class Database;
}
namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::accounts {

struct ClaudeAccountInfo {
    std::optional<std::string> email;
    std::optional<std::string> plan;
    std::optional<std::int64_t> expires_at;  // Unix milliseconds
};
constexpr auto fields_of(const ClaudeAccountInfo*) {
    using R = ClaudeAccountInfo;
    return std::tuple{core::field("email", &R::email), core::field("plan", &R::plan),
                      core::field("expiresAt", &R::expires_at)};
}
nlohmann::ordered_json to_json(const ClaudeAccountInfo& info);

// A stored OAuth profile's account (profile_id given; the workspace is then ignored), else the
// current login of the workspace; none when there is none.
Fallible<std::optional<ClaudeAccountInfo>> get_claude_account_info(database::Database& db, ssh::SshConnectionPool& pool,
                                                                   const std::optional<std::string>& profile_id,
                                                                   std::string_view workspace_id);

struct ClaudeAuthStatus {
    bool has_oauth = false;
    bool has_api_key = false;
    std::optional<std::string> current_base_url;
    std::string mode;  // "api_key", "oauth" or "none"
};
constexpr auto fields_of(const ClaudeAuthStatus*) {
    using R = ClaudeAuthStatus;
    return std::tuple{core::field("hasOAuth", &R::has_oauth), core::field("hasApiKey", &R::has_api_key),
                      core::field("currentBaseUrl", &R::current_base_url), core::field("mode", &R::mode)};
}
nlohmann::ordered_json to_json(const ClaudeAuthStatus& status);

// Fails only when the local Claude folder cannot be resolved; unreadable files and an unreachable
// host count as absent.
Fallible<ClaudeAuthStatus> get_claude_auth_status(ssh::SshConnectionPool& pool, std::string_view workspace_id);

}  // namespace tarnlex::accounts
