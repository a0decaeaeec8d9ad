/*
 * Holds the installed quota service behind a mutex and reads the OAuth login stored in a profile.
 * The login is decrypted, parsed as an envelope and weighed against the vault's copy. Until a
 * service is installed, a fallback watches no accounts and can only report whether the stored
 * token still has enough time left.
 */
#include "api_config/quota_services.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "api_config/claude_oauth.h"
#include "api_config/limits.h"
#include "api_config/oauth_envelope.h"
#include "api_config/vault_link.h"
#include "database/database.h"
#include "secrets/local_crypto.h"

namespace tarnlex::api_config {
namespace {

std::int64_t quota_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class UnwatchedQuota final : public QuotaServices {
public:
    std::vector<QuotaAccount> enumerate_accounts(database::Database&, std::string_view) override { return {}; }
    RefreshOutcome refresh_claude_oauth_token(database::Database&, const ApiProfile& profile) override {
        auto login = profile_oauth_credentials(profile);
        // A key profile, a payload that cannot be decrypted and empty credentials all end here.
        // Fresh therefore does not promise a token: callers must check that credentials are
        // present.
        if (!login) return {RefreshStatus::Fresh, std::nullopt, {}};
        if (token_still_valid(login->credentials, quota_now_ms())) return {RefreshStatus::Fresh, login->credentials, {}};
        return {RefreshStatus::Failed, std::nullopt, "访问令牌即将过期，本机尚未接入令牌续期"};
    }
};

std::mutex g_quota_mutex;
std::shared_ptr<QuotaServices> g_quota;

}  // namespace

Result<void> QuotaServices::reset_account_state(database::Database& db, std::string_view account_key) {
    auto guard = TRY(database::lock_conn(db.main()));
    TRY(guard->execute(
        "UPDATE quota_account_state SET status_code = 0, last_error = NULL, error_kind = NULL, consecutive_errors = 0, "
        "meters = NULL, last_success_at = NULL, short_percent = NULL, short_resets_at = NULL, long_percent = NULL, "
        "long_resets_at = NULL, extra_percent = NULL, extra_resets_at = NULL, extra2_percent = NULL, "
        "extra2_resets_at = NULL, next_probe_at = datetime('now','localtime'), updated_at = datetime('now','localtime') "
        "WHERE account_key = ?1",
        account_key));
    return {};
}

void install_quota_services(std::shared_ptr<QuotaServices> services) {
    std::lock_guard lock(g_quota_mutex);
    g_quota = std::move(services);
}

std::shared_ptr<QuotaServices> quota_services() {
    std::lock_guard lock(g_quota_mutex);
    // The fallback has no state, so a new one per call is enough, and g_quota stays null until an
    // install.
    if (!g_quota) return std::make_shared<UnwatchedQuota>();
    return g_quota;
}

std::optional<StoredLogin> profile_oauth_credentials(const ApiProfile& profile) {
    if (profile.auth_type != kAuthOAuth || !profile.oauth_payload) return std::nullopt;
    auto plain = secrets::decrypt_value(*profile.oauth_payload);
    if (!plain) return std::nullopt;
    auto envelope = parse_oauth_envelope(*plain);
    if (!envelope || envelope->credentials.empty()) return std::nullopt;
    StoredLogin login{envelope->credentials, envelope->email};
    if (auto shared = vault_lookup_credentials(profile.tool_id, envelope->email)) {
        const auto theirs = credential_freshness(profile.tool_id, *shared);
        const auto ours = credential_freshness(profile.tool_id, login.credentials);
        // The vault wins only with a known and strictly higher freshness, or when ours is unknown:
        // 200 against 100 replaces the credentials, 100 against 100 keeps the profile's. The
        // e-mail stays the envelope's either way.
        if (theirs && (!ours || *theirs > *ours)) login.credentials = *shared;
    }
    return login;
}

bool token_still_valid(std::string_view credentials, std::int64_t now_ms) {
    const auto expires = read_claude_plan_and_expiry(credentials).expires_at;
    // An unknown expiry counts as not valid. The comparison is strict: with a margin of 1000 and
    // now_ms at 5000, an expiry of 6000 fails and 6001 passes.
    return expires && *expires > now_ms + limits::kTokenValidityMarginMs;
}

}  // namespace tarnlex::api_config
