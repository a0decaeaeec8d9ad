#pragma once
// The accounts the quota monitor watches: per tool, the login its program is signed in to now
// and the OAuth and key profiles stored for it, merged by a stable account key. Reading never
// fails: what cannot be read is left out, and an enumeration that could not see the profiles says
// it is incomplete, so no caller deletes the snapshots of accounts it did not see.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/login_store.h"
#include "api_config/api_profile.h"
#include "core/agent_tools.h"
#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::quota_monitor {

using core::kAntigravity;
using core::kClaudeCode;
using core::kCodex;
using core::kGrok;
using core::kKimiCode;
using core::kOpenCode;
inline constexpr std::string_view kMinimax = "minimax";
// The tools the monitor knows, in their fixed order.
const std::vector<std::string_view>& known_tools();
bool is_known_tool(std::string_view tool_id);

struct MonitoredAccount {
    std::string account_key;
    std::string tool_id;
    std::vector<std::string> linked_profile_ids;  // every profile that stands for this account
    std::optional<std::string> email;             // the identity as read
    std::optional<std::string> profile_id;        // whose stored credential is probed; none for the current login
    bool is_current_login = false;
};

struct AccountEnumeration {
    std::vector<MonitoredAccount> accounts;
    bool incomplete = false;
};

// "<tool>:<identity trimmed, Unicode lower-cased>", else "<tool>:profile:<profile id or unknown>".
std::string account_key(std::string_view tool_id, const std::optional<std::string>& identity,
                        const std::optional<std::string>& profile_id);
// The tool's current login as an account, or nothing without an identity.
std::vector<MonitoredAccount> current_login_account(std::string_view tool_id, const std::optional<std::string>& identity,
                                                    std::vector<std::string> linked);

// The profile list, read once for all the tools one caller enumerates.
class ProfileSource {
public:
    explicit ProfileSource(database::Database& db) : db_(db) {}
    const Result<std::vector<api_config::ApiProfile>>& profiles();
    database::Database& db() { return db_; }

private:
    database::Database& db_;
    std::optional<Result<std::vector<api_config::ApiProfile>>> listed_;
};

AccountEnumeration enumerate_accounts(ProfileSource& source, std::string_view tool_id);

// --- Who each tool's current login is. ---
struct ClaudeAccountInfo {
    std::optional<std::string> email;
    std::optional<std::string> plan;
    std::optional<std::int64_t> expires_at;
};
std::optional<ClaudeAccountInfo> current_claude_account_info();
std::optional<std::string> read_claude_credentials();
std::optional<std::string> current_codex_identity();
std::optional<std::string> current_grok_email();
std::optional<std::string> current_antigravity_email();
// OPENCODE_GO_API_KEY, else the "opencode-go" api entry of OpenCode's auth.json.
std::optional<std::string> opencode_go_key();
// The identity of the tool's current login for an exhausted mark; none for tools that cannot say.
std::optional<std::string> current_login_identity(std::string_view tool_id);

using accounts::oauth_payload_email;

}  // namespace tarnlex::quota_monitor
