#pragma once
// What profiles need of the quota monitor: the accounts it watches per tool and the refresh of
// a Claude OAuth profile's tokens. The quota area installs its own; until then no account is
// watched and a token that is about to expire cannot be renewed here (the profile's tokens are
// used while they are still valid).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_config/api_profile.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::api_config {

// One account the quota monitor watches; its key is the primary key of `quota_account_state`.
struct QuotaAccount {
    std::string account_key;
    std::string tool_id;
    std::optional<std::string> profile_id;       // its own profile
    std::vector<std::string> merged_profile_ids;  // other profiles of the same account
    std::optional<std::string> email;
};

enum class RefreshStatus { Fresh, Rejected, Transient, Failed, NotStoredBack };
struct RefreshOutcome {
    RefreshStatus status = RefreshStatus::Fresh;
    std::optional<std::string> credentials;  // Fresh: the credential text (none when the profile holds none)
    std::string detail;                      // the other outcomes: why
};

class QuotaServices {
public:
    virtual ~QuotaServices() = default;
    virtual std::vector<QuotaAccount> enumerate_accounts(database::Database& db, std::string_view tool_id) = 0;
    // Makes the profile's Claude credentials fresh (renewing them when they expire within the
    // margin) and stores renewed ones back into the profile and the vault.
    virtual RefreshOutcome refresh_claude_oauth_token(database::Database& db, const ApiProfile& profile) = 0;
    // Clears the account's failure state, meters and windows and makes its next probe due now;
    // a missing row changes nothing.
    virtual Result<void> reset_account_state(database::Database& db, std::string_view account_key);
};

void install_quota_services(std::shared_ptr<QuotaServices> services);
// The installed services, or the form that watches nothing and renews nothing.
std::shared_ptr<QuotaServices> quota_services();

// The Claude credential text and e-mail stored in an OAuth profile's envelope; the vault's copy
// replaces the credentials when it is strictly fresher. None for a key profile or no credentials.
struct StoredLogin {
    std::string credentials;
    std::optional<std::string> email;
};
std::optional<StoredLogin> profile_oauth_credentials(const ApiProfile& profile);

// True when claudeAiOauth.expiresAt lies more than the validity margin after now_ms.
bool token_still_valid(std::string_view credentials, std::int64_t now_ms);

}  // namespace tarnlex::api_config
