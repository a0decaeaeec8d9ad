/*
 * Reads and edits the credential JSON held as text. Each public function parses the text afresh
 * and shares no state with the others; the small helpers turn a wrong shape into a null or an
 * empty string, so lookups chain without checks at every step. The keyring functions fetch the
 * live text and judge it with parse_credentials, and account_identity with same_account decides
 * whether two texts belong to one login.
 */
#include "tool_config/antigravity/credentials.h"

#include <chrono>

#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/rfc3339.h"
#include "core/say.h"
#include "core/text.h"
#include "secrets/digest.h"
#include "tool_config/antigravity/keyring.h"

namespace tarnlex::tool_config::antigravity {
namespace {

using json = nlohmann::json;

// Null stands for every text that is not a JSON object; string_member and token_of accept it and
// find nothing.
json parse_object(std::string_view text) {
    auto doc = core::parse_json(text);
    return doc.is_object() ? doc : json();
}

std::string string_member(const json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The reference points into doc or to the static null, so doc must outlive its use. In nested
// calls the temporary lasts until the end of the full expression, and string_member returns a
// copy.
const json& token_of(const json& doc) {
    static const json kNone;
    if (!doc.is_object()) return kNone;
    auto it = doc.find("token");
    return it != doc.end() ? *it : kNone;
}

// An expiry that does not parse counts as not passed, so such a token is still tried.
bool expiry_passed(const std::string& expiry) {
    const auto at = core::parse_rfc3339_ns(expiry);
    if (!at) return false;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return *at < now;
}

// The object with one member set or removed, compact; the text unchanged when that is impossible.
template <class Edit>
std::string edited_object(std::string_view text, Edit&& edit) {
    auto doc = parse_object(text);
    if (!doc.is_object()) return std::string(text);
    edit(doc);
    // Serialising can throw, as nlohmann/json does for a string that is not valid UTF-8, which an
    // added e-mail could be.
    try {
        return core::dump_json(doc);
    } catch (const json::exception&) {
        return std::string(text);
    }
}

std::optional<std::string> text_or_none(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<CredentialInfo> parse_credentials(std::string_view text) {
    const auto doc = parse_object(text);
    const auto& token = token_of(doc);
    // The access token alone decides validity; a missing expiry or auth_method just leaves an
    // empty string.
    if (core::trim(string_member(token, "access_token")).empty()) return std::nullopt;
    CredentialInfo info;
    info.email = stored_email(text).value_or("");
    info.expiry = string_member(token, "expiry");
    info.auth_method = string_member(doc, "auth_method");
    info.expired = expiry_passed(info.expiry);
    return info;
}

nlohmann::ordered_json to_json(const AuthStatus& status) { return core::record_json(status); }
core::RecordType record_type(const AuthStatus*) { return core::record_type_of<AuthStatus>("AntigravityAuthStatus"); }

// The braces fill AuthStatus by position, so they must follow its member order. An expired login
// still reports "oauth" and a credential, with only the last flag set.
AuthStatus auth_status_of(const std::optional<CredentialInfo>& info) {
    if (!info) return {"none", false, std::nullopt, std::nullopt, false};
    return {"oauth", true, text_or_none(info->expiry), text_or_none(info->auth_method), info->expired};
}

nlohmann::ordered_json to_json(const AccountInfo& info) { return core::record_json(info); }
core::RecordType record_type(const AccountInfo*) { return core::record_type_of<AccountInfo>("AntigravityAccountInfo"); }

AccountInfo account_info_of(const CredentialInfo& info) {
    return {text_or_none(info.email), text_or_none(info.expiry), text_or_none(info.auth_method), info.expired};
}

std::optional<std::string> stored_email(std::string_view text) {
    auto email = core::trim(string_member(parse_object(text), kStoredEmailKey));
    if (email.empty()) return std::nullopt;
    return email;
}

std::string with_stored_email(std::string_view text, std::string_view email) {
    return edited_object(text, [&](json& doc) { doc[std::string(kStoredEmailKey)] = email; });
}

// Without the member nothing is erased, yet the text still comes back re-serialised, so it may
// differ in whitespace.
std::string without_stored_email(std::string_view text) {
    return edited_object(text, [](json& doc) { doc.erase(std::string(kStoredEmailKey)); });
}

bool token_expired(std::string_view text) { return expiry_passed(string_member(token_of(parse_object(text)), "expiry")); }

std::optional<std::string> access_token(std::string_view text) {
    auto token = core::trim(string_member(token_of(parse_object(text)), "access_token"));
    if (token.empty()) return std::nullopt;
    return token;
}

AccountIdentity account_identity(std::string_view text) {
    AccountIdentity identity;
    if (auto email = stored_email(text)) identity.email = core::unicode_lower(*email);
    const auto refresh = string_member(token_of(parse_object(text)), "refresh_token");
    // Trimming serves only the blank test; the digest covers the token exactly as stored.
    if (!core::trim(refresh).empty()) identity.refresh_fingerprint = secrets::sha256_hex(refresh);
    return identity;
}

bool same_account(const AccountIdentity& a, const AccountIdentity& b) {
    // Two known e-mails settle it alone, even if the fingerprints say otherwise. If one side lacks
    // an e-mail, equal fingerprints are needed, so two empty identities never match.
    if (a.email && b.email) return *a.email == *b.email;
    return a.refresh_fingerprint && b.refresh_fingerprint && *a.refresh_fingerprint == *b.refresh_fingerprint;
}

Fallible<std::optional<CredentialInfo>> read_credentials(Keyring& keyring) {
    const auto text = TRY(keyring.read(Entry::Live));
    if (!text) return std::optional<CredentialInfo>();
    return parse_credentials(*text);
}

// An expired login passes, because parse_credentials notes the expiry without rejecting it. The
// result is the complete text, not the summary.
Fallible<std::string> require_login(Keyring& keyring) {
    auto text = TRY(keyring.read(Entry::Live));
    if (!text)
        return std::unexpected(
            core::say("tool_config.antigravity_no_login", "还没有登录 Antigravity 账号，请先新建一个 Antigravity 会话并按提示完成 Google 授权"));
    if (!parse_credentials(*text)) return std::unexpected(core::say("tool_config.antigravity_bad_login", "当前 Antigravity 凭据结构异常或为空，请重新登录"));
    return std::move(*text);
}

}  // namespace tarnlex::tool_config::antigravity
