/*
 * Stands in for the quota services in tests and keeps the account keys it is asked to reset, in
 * call order, for a test to compare; listing accounts and refreshing tokens give empty results.
 */
#pragma once
// Quota services that record the account resets instead of touching the monitor's table.
#include <mutex>
#include <string>
#include <vector>

#include "api_config/quota_services.h"

namespace tarnlex::accounts::fakes {

class RecordingQuota : public api_config::QuotaServices {
public:
    std::vector<api_config::QuotaAccount> enumerate_accounts(database::Database&, std::string_view) override { return {}; }
    api_config::RefreshOutcome refresh_claude_oauth_token(database::Database&, const api_config::ApiProfile&) override {
        return {};
    }
    Result<void> reset_account_state(database::Database&, std::string_view key) override {
        std::lock_guard lock(mutex);
        // Stores a copy, as the view may not outlive the call.
        resets.emplace_back(key);
        return {};
    }
    std::mutex mutex;
    std::vector<std::string> resets;
};

}  // namespace tarnlex::accounts::fakes
