/*
 * Builds the list of accounts to watch for one tool at a time. enumerate_accounts picks the
 * routine for the tool id. Claude and Kimi start from the current login, then fold stored profiles
 * in by account key, so profiles may become accounts of their own. Codex, Grok and Antigravity
 * only link matching profiles to the current login, MiniMax has profiles alone, and OpenCode has a
 * single key-based account. The profile list comes through a shared ProfileSource, so one caller
 * reads it once for several tools, while the current logins are read anew on each call.
 */
#include "quota_monitor/accounts.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "api_config/claude_oauth.h"
#include "api_config/profile_store.h"
#include "api_config/quota_services.h"
#include "codex_config/home.h"
#include "codex_config/identity.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"
#include "quota_monitor/claude_usage.h"
#include "quotas/kimi_identity.h"
#include "secrets/local_crypto.h"
#include "tool_config/antigravity/credentials.h"
#include "tool_config/antigravity/keyring.h"
#include "tool_config/grok/auth.h"
#include "tool_config/kimi_code/credentials.h"
#include "tool_config/opencode/paths.h"

namespace tarnlex::quota_monitor {
namespace {

constexpr std::string_view kAccountsLogTarget = "tarnlex_lib::services::quota_monitor::providers";

using api_config::ApiProfile;

// Trimming serves only the test: text that passes is returned as it was, with its outer spaces.
std::optional<std::string> non_blank(std::optional<std::string> text) {
    if (!text || core::trim_unicode(*text).empty()) return std::nullopt;
    return text;
}

// A profile without a payload and one whose payload does not decrypt look the same to the callers:
// both give none.
std::optional<std::string> decrypted_payload(const ApiProfile& p) {
    if (!p.oauth_payload) return std::nullopt;
    auto plain = secrets::decrypt_value(*p.oauth_payload);
    if (!plain) return std::nullopt;
    return std::move(*plain);
}

// Adds the profile to the account of its key, or a new account for it.
void merge_profile(std::vector<MonitoredAccount>& accounts, std::string_view tool, const ApiProfile& p,
                   const std::optional<std::string>& identity) {
    // The profile id goes into the key only when the identity is absent or blank, so two profiles
    // without an identity stay apart while two with the same email meet here.
    const auto key = account_key(tool, identity, p.id);
    auto it = std::find_if(accounts.begin(), accounts.end(), [&](const MonitoredAccount& a) { return a.account_key == key; });
    // The account found may be the current login. It then gains a link but keeps its flag and its
    // empty profile_id, so the stored credential does not replace the live one.
    if (it != accounts.end()) {
        it->linked_profile_ids.push_back(p.id);
        return;
    }
    // The first profile of a key supplies the probed credential. If p1 and p2 share an identity,
    // the account is made with profile_id p1, and p2 later only joins linked_profile_ids, giving
    // {p1, p2}.
    accounts.push_back({key, std::string(tool), {p.id}, identity, p.id, false});
}

// The current login has to be entered before the profiles: it is assigned to the whole list, and
// merge_profile can only join a profile to an account already there.
AccountEnumeration enumerate_claude(ProfileSource& source) {
    AccountEnumeration out;
    std::optional<std::string> identity;
    if (auto info = current_claude_account_info()) identity = info->email;
    if (auto text = read_claude_credentials()) {
        // Two things are needed for a current login: an access token in the credentials text and
        // an identity, without which current_login_account returns an empty list.
        if (credentials_access_token(*text)) out.accounts = current_login_account(kClaudeCode, identity, {});
    }
    const auto& listed = source.profiles();
    if (!listed) {
        core::log::warn(kAccountsLogTarget, "[额度监控] 读取档案列表失败，本次枚举视为不完整: {}", listed.error().display());
        // The current login found above is still returned; the flag tells the caller that the
        // profile accounts are missing from the list, not gone.
        out.incomplete = true;
        return out;
    }
    for (const auto& p : *listed) {
        if (p.tool_id != kClaudeCode || p.auth_type != api_config::kAuthOAuth) continue;
        auto login = api_config::profile_oauth_credentials(p);
        if (!login) continue;
        merge_profile(out.accounts, kClaudeCode, p, login->email);
    }
    return out;
}

AccountEnumeration enumerate_kimi(ProfileSource& source) {
    AccountEnumeration out;
    // Unlike current_login_account, this keeps a login whose identity cannot be read: its key then
    // ends in ":profile:unknown", and it is still listed as the current login.
    if (auto snapshot = tool_config::kimi_code::read_current_credentials())
        out.accounts = {{account_key(kKimiCode, quotas::kimi_token_identity(*snapshot), std::nullopt),
                         std::string(kKimiCode), {}, quotas::kimi_token_identity(*snapshot), std::nullopt, true}};
    const auto& listed = source.profiles();
    if (!listed) {
        core::log::warn(kAccountsLogTarget, "[额度监控] 读取档案列表失败，本次 Kimi 枚举视为不完整: {}", listed.error().display());
        out.incomplete = true;
        return out;
    }
    for (const auto& p : *listed) {
        if (p.tool_id != kKimiCode) continue;
        std::optional<std::string> identity;
        if (auto plain = decrypted_payload(p)) identity = quotas::kimi_token_identity(*plain);
        // A profile counts if it has either a readable token identity or an API key. With a key
        // alone it is keyed by its own id; with neither there is nothing to probe and it is
        // dropped.
        if (!identity && core::trim_unicode(p.api_key).empty()) continue;
        merge_profile(out.accounts, kKimiCode, p, identity);
    }
    return out;
}

// The profiles of a tool whose stored login is the current one, by the tool's own matching rule.
std::vector<std::string> linked_logins(ProfileSource& source, std::string_view tool, std::string_view tag,
                                       const std::function<bool(const std::string& plain)>& same) {
    std::vector<std::string> out;
    const auto& listed = source.profiles();
    if (!listed) {
        core::log::warn(kAccountsLogTarget, "[{}] 读取档案列表失败，跳过账号归并: {}", tag, listed.error().display());
        return out;
    }
    for (const auto& p : *listed) {
        if (p.tool_id != tool || p.auth_type != api_config::kAuthOAuth) continue;
        // Tool and login type are checked first, so only candidates are decrypted. A payload that
        // cannot be decrypted is never passed to `same`; the profile is simply not linked.
        if (auto plain = decrypted_payload(p); plain && same(*plain)) out.push_back(p.id);
    }
    return out;
}

std::optional<codex_config::CodexIdentity> current_codex_full_identity() {
    auto path = codex_config::auth_json_path();
    if (!path) return std::nullopt;
    auto text = core::read_file(*path);
    if (!text) return std::nullopt;
    return codex_config::parse_auth_identity(*text);
}

// The email names the account, but the links are decided by same_identity on the full identities,
// so an equal email alone is not what links a profile. Profiles that do not match are left out
// instead of becoming accounts.
AccountEnumeration enumerate_codex(ProfileSource& source) {
    const auto email = current_codex_identity();
    std::vector<std::string> linked;
    if (auto current = current_codex_full_identity())
        linked = linked_logins(source, kCodex, "Codex", [&](const std::string& plain) {
            auto theirs = codex_config::parse_auth_identity(plain);
            return theirs && codex_config::same_identity(*theirs, *current);
        });
    return {current_login_account(kCodex, email, std::move(linked)), false};
}

AccountEnumeration enumerate_by_email(ProfileSource& source, std::string_view tool, std::string_view tag,
                                      const std::optional<std::string>& email,
                                      std::optional<std::string> (*stored_email)(std::string_view)) {
    std::vector<std::string> linked;
    const std::string target = email ? core::unicode_lower(core::trim_unicode(*email)) : std::string();
    // Without this test a blank current email would equal every blank stored one and link
    // unrelated profiles.
    if (!target.empty())
        linked = linked_logins(source, tool, tag, [&](const std::string& plain) {
            auto theirs = stored_email(plain);
            return theirs && core::unicode_lower(core::trim_unicode(*theirs)) == target;
        });
    return {current_login_account(tool, email, std::move(linked)), false};
}

std::optional<std::string> grok_payload_email(std::string_view plain) {
    auto auth = tool_config::grok::parse_auth(plain);
    if (!auth) return std::nullopt;
    return auth->email;
}

std::optional<std::string> antigravity_payload_email(std::string_view plain) {
    return tool_config::antigravity::stored_email(plain);
}

AccountEnumeration enumerate_minimax(ProfileSource& source) {
    AccountEnumeration out;
    const auto& listed = source.profiles();
    if (!listed) {
        core::log::warn(kAccountsLogTarget, "[额度监控] 读取档案列表失败，本次 MiniMax 枚举视为不完整: {}",
                        listed.error().display());
        out.incomplete = true;
        return out;
    }
    // Profiles are chosen by provider, not by tool id. No identity is passed to account_key, so
    // each profile is an account of its own: id p7 gives "minimax:profile:p7". The email field
    // carries the profile's name here.
    for (const auto& p : *listed)
        if (p.provider == kMinimax && !core::trim_unicode(p.api_key).empty())
            out.accounts.push_back({account_key(kMinimax, std::nullopt, p.id), std::string(kMinimax), {p.id}, p.name, p.id, false});
    return out;
}

}  // namespace

const std::vector<std::string_view>& known_tools() {
    static const std::vector<std::string_view> tools{kClaudeCode, kCodex, kGrok, kAntigravity, kKimiCode, kMinimax, kOpenCode};
    return tools;
}

bool is_known_tool(std::string_view tool_id) {
    const auto& tools = known_tools();
    return std::find(tools.begin(), tools.end(), tool_id) != tools.end();
}

std::string account_key(std::string_view tool_id, const std::optional<std::string>& identity,
                        const std::optional<std::string>& profile_id) {
    if (identity) {
        const auto trimmed = core::trim_unicode(*identity);
        if (!trimmed.empty()) return std::string(tool_id) + ":" + core::unicode_lower(trimmed);
    }
    return std::string(tool_id) + ":profile:" + profile_id.value_or("unknown");
}

std::vector<MonitoredAccount> current_login_account(std::string_view tool_id, const std::optional<std::string>& identity,
                                                    std::vector<std::string> linked) {
    if (!identity) return {};
    // The key is built from the normalized identity, but the email field keeps it as read.
    // profile_id stays empty because the credential in use is the tool's own, even when profiles
    // are linked.
    return {{account_key(tool_id, identity, std::nullopt), std::string(tool_id), std::move(linked), identity, std::nullopt, true}};
}

const Result<std::vector<api_config::ApiProfile>>& ProfileSource::profiles() {
    // A failed read is kept just like a good one, so later tools using this source see the same
    // error without a retry. A new source is needed for a fresh list. The returned reference lives
    // as long as the source.
    if (!listed_) listed_ = api_config::list_all_profiles(db_);
    return *listed_;
}

AccountEnumeration enumerate_accounts(ProfileSource& source, std::string_view tool_id) {
    if (tool_id == kClaudeCode) return enumerate_claude(source);
    if (tool_id == kKimiCode) return enumerate_kimi(source);
    if (tool_id == kCodex) return enumerate_codex(source);
    if (tool_id == kGrok) return enumerate_by_email(source, kGrok, "Grok", current_grok_email(), grok_payload_email);
    if (tool_id == kAntigravity)
        return enumerate_by_email(source, kAntigravity, "Antigravity", current_antigravity_email(), antigravity_payload_email);
    if (tool_id == kMinimax) return enumerate_minimax(source);
    if (tool_id == kOpenCode) {
        // No key means no account, yet the result counts as complete, as it does for an unknown
        // tool id below.
        if (!opencode_go_key()) return {};
        // The key is a fixed string, so a changed API key still maps to the same account.
        return {{{"opencode:zen/go", std::string(kOpenCode), {}, std::string("zen/go"), std::nullopt, true}}, false};
    }
    return {};
}

std::optional<ClaudeAccountInfo> current_claude_account_info() {
    auto parsed = api_config::read_claude_credentials();
    if (!parsed) return std::nullopt;
    // The plan and expiry reader takes text, so the parsed credentials are written back to JSON
    // for it. The email comes from a separate lookup.
    const auto plan_expiry = api_config::read_claude_plan_and_expiry(core::dump_json(*parsed));
    ClaudeAccountInfo info{api_config::read_claude_oauth_email(), plan_expiry.plan, plan_expiry.expires_at};
    // One known field is enough, so callers must expect a result whose email is empty.
    if (!info.email && !info.plan && !info.expires_at) return std::nullopt;
    return info;
}

std::optional<std::string> read_claude_credentials() {
    return non_blank(api_config::read_claude_credentials_text());
}

std::optional<std::string> current_codex_identity() {
    auto identity = current_codex_full_identity();
    if (!identity) return std::nullopt;
    return identity->email;
}

std::optional<std::string> current_grok_email() {
    auto auth = tool_config::grok::read_auth();
    if (!auth || !*auth) return std::nullopt;
    // A blank email becomes none, so no current-login account is built from it.
    return non_blank((*auth)->email);
}

std::optional<std::string> current_antigravity_email() {
    auto keyring = tool_config::antigravity::Keyring::open();
    auto info = tool_config::antigravity::read_credentials(keyring);
    if (!info || !*info) return std::nullopt;
    return non_blank((*info)->email);
}

std::optional<std::string> opencode_go_key() {
    if (const char* env = std::getenv("OPENCODE_GO_API_KEY")) {
        auto trimmed = core::trim_unicode(env);
        // A variable that is set but blank does not count, and the search goes on to the file.
        if (!trimmed.empty()) return trimmed;
    }
    auto path = tool_config::opencode::auth_json_path();
    if (!path) return std::nullopt;
    auto text = core::read_file(*path);
    if (!text) return std::nullopt;
    auto doc = core::parse_json(*text);
    if (!doc.is_object()) return std::nullopt;
    auto entry = doc.find("opencode-go");
    if (entry == doc.end() || !entry->is_object()) return std::nullopt;
    auto type = entry->find("type");
    auto key = entry->find("key");
    // The order matters: each iterator is compared with end() before it is dereferenced, and the
    // string check comes before get<std::string>(), which throws on another JSON type. A `type`
    // that is not a string just compares unequal to "api".
    if (type == entry->end() || *type != "api" || key == entry->end() || !key->is_string()) return std::nullopt;
    auto trimmed = core::trim_unicode(key->get<std::string>());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> current_login_identity(std::string_view tool_id) {
    if (tool_id == kClaudeCode) {
        auto info = current_claude_account_info();
        return info ? info->email : std::nullopt;
    }
    if (tool_id == kCodex) return current_codex_identity();
    if (tool_id == kGrok) return current_grok_email();
    if (tool_id == kAntigravity) return current_antigravity_email();
    return std::nullopt;
}

}  // namespace tarnlex::quota_monitor
