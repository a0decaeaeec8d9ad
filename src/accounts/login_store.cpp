/*
 * Matches Claude logins against stored profiles by e-mail or by credential text, and passes a new
 * login's account on to the vault and the quota monitor. Lookups go through the workspace's
 * profile list and open envelopes as needed; without an e-mail, the steps keyed by account do
 * nothing.
 */
#include "accounts/login_store.h"

#include "api_config/claude_oauth.h"
#include "api_config/profile_store.h"
#include "api_config/quota_services.h"
#include "api_config/vault_link.h"
#include "codex_config/identity.h"
#include "core/agent_tools.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"

namespace tarnlex::accounts {

Fallible<std::optional<api_config::ApiProfile>> find_oauth_profile_by_email(database::Database& db,
                                                                            std::string_view workspace_id,
                                                                            const std::optional<std::string>& email) {
    if (!email) return std::nullopt;
    const auto profiles = TRY_MSG(api_config::list_profiles_for_tool(db, workspace_id, api_config::kClaudeCode));
    // The type is tested first, so only OAuth profiles have their e-mail compared.
    for (const auto& profile : profiles)
        if (profile.auth_type == api_config::kAuthOAuth && api_config::oauth_profile_has_email(profile, email))
            return profile;
    return std::nullopt;
}

bool claude_login_is_stored(database::Database& db, std::string_view workspace_id, std::string_view credentials,
                            const std::optional<std::string>& email) {
    // A failed lookup and an account not found both fall through to the comparison by text.
    if (auto by_email = find_oauth_profile_by_email(db, workspace_id, email); by_email && *by_email) return true;
    const auto profiles = api_config::list_profiles_for_tool(db, workspace_id, api_config::kClaudeCode);
    if (!profiles) return false;
    for (const auto& profile : *profiles) {
        const auto envelope = api_config::open_oauth_envelope(profile);
        // Compares the exact text: the same tokens saved with different spacing do not match.
        // Profiles whose envelope does not open are passed over.
        if (envelope && envelope->credentials == credentials) return true;
    }
    return false;
}

void share_claude_credentials(const std::optional<std::string>& email, std::string_view credentials) {
    if (!email) return;
    api_config::store_credentials_in_vault(api_config::kClaudeCode, email, credentials, false);
}

void reset_claude_quota_state(database::Database& db, const std::optional<std::string>& email) {
    // The quota monitor keys an account as the vault does: "<tool>:<e-mail trimmed, lower-cased>".
    const auto key = api_config::vault_key(api_config::kClaudeCode, email);
    if (!key) return;
    if (auto r = api_config::quota_services()->reset_account_state(db, *key); !r)
        core::log::warn(api_config::kLogTarget, "[额度监控] 复位账号 {} 的失败态失败: {}", *key, r.error().display());
}

std::optional<std::string> oauth_payload_email(std::string_view tool_id, std::string_view payload) {
    std::optional<std::string> email;
    if (tool_id == api_config::kClaudeCode) {
        auto doc = core::parse_json(payload);
        // Parsed text may be something other than an object, and an `email` that is not a string
        // is ignored.
        if (doc.is_object())
            if (auto it = doc.find("email"); it != doc.end() && it->is_string()) email = it->get<std::string>();
    } else if (tool_id == core::kCodex) {
        if (auto identity = codex_config::parse_auth_identity(payload)) email = identity->email;
    }
    if (!email) return std::nullopt;
    auto lowered = core::unicode_lower(core::trim_unicode(*email));
    // An address of blanks only is empty after trimming and counts as none, so callers do not get
    // an empty string as an account.
    if (lowered.empty()) return std::nullopt;
    return lowered;
}

}  // namespace tarnlex::accounts
