#pragma once
// Antigravity's credential text (JSON written by `agy`: token.access_token, token.refresh_token,
// token.expiry, auth_method). Profiles keep it whole, plus "_tarnlex_email" for a readable name;
// that member is removed again before the text goes back into the live item.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::tool_config::antigravity {

class Keyring;

inline constexpr std::string_view kStoredEmailKey = "_tarnlex_email";

struct CredentialInfo {
    std::string email;  // "_tarnlex_email" trimmed, "" when absent
    std::string expiry;
    std::string auth_method;
    bool expired = false;  // expiry parses and lies in the past
};
// None unless the text is JSON with a "token" holding a non-blank access token.
std::optional<CredentialInfo> parse_credentials(std::string_view text);
// Whether a login is in place, and its credential's facts; empty texts are none.
struct AuthStatus {
    std::string mode;  // "oauth" or "none"
    bool has_credential = false;
    std::optional<std::string> expires_at;
    std::optional<std::string> auth_mode;
    bool expired = false;
};
constexpr auto fields_of(const AuthStatus*) {
    using R = AuthStatus;
    return std::tuple{core::field("mode", &R::mode), core::field("hasCredential", &R::has_credential),
                      core::field("expiresAt", &R::expires_at), core::field("authMode", &R::auth_mode),
                      core::field("expired", &R::expired)};
}
nlohmann::ordered_json to_json(const AuthStatus& status);
AuthStatus auth_status_of(const std::optional<CredentialInfo>& info);
// A login's account as the page shows it; empty texts are none.
struct AccountInfo {
    std::optional<std::string> email;
    std::optional<std::string> expires_at;
    std::optional<std::string> auth_mode;
    bool expired = false;
};
constexpr auto fields_of(const AccountInfo*) {
    using R = AccountInfo;
    return std::tuple{core::field("email", &R::email), core::field("expiresAt", &R::expires_at),
                      core::field("authMode", &R::auth_mode), core::field("expired", &R::expired)};
}
nlohmann::ordered_json to_json(const AccountInfo& info);
AccountInfo account_info_of(const CredentialInfo& info);

// The trimmed "_tarnlex_email", none when blank or missing.
std::optional<std::string> stored_email(std::string_view text);
// The text with "_tarnlex_email" set, compact; any text that is not a JSON object unchanged.
std::string with_stored_email(std::string_view text, std::string_view email);
// The text without "_tarnlex_email", compact; any text that is not a JSON object unchanged.
std::string without_stored_email(std::string_view text);
// The token's expiry parses and lies in the past.
bool token_expired(std::string_view text);
// The non-blank token.access_token, or none.
std::optional<std::string> access_token(std::string_view text);

// Who a login belongs to: the lower-cased e-mail, and the SHA-256 of the refresh token.
struct AccountIdentity {
    std::optional<std::string> email;
    std::optional<std::string> refresh_fingerprint;
};
AccountIdentity account_identity(std::string_view text);
// Equal e-mails when both sides have one, else equal refresh-token fingerprints.
bool same_account(const AccountIdentity& a, const AccountIdentity& b);

// The summary of the live item: none without an item or without a valid access token.
Fallible<std::optional<CredentialInfo>> read_credentials(Keyring& keyring);
// The live text when it holds a valid credential; otherwise a message telling the user to log in.
Fallible<std::string> require_login(Keyring& keyring);

}  // namespace tarnlex::tool_config::antigravity
