/*
 * Moves Claude OAuth logins between Claude Code's files and stored profiles. Import and reconcile
 * read the credentials text and the account's email, seal both into an encrypted envelope and
 * store that in a profile. Going the other way, decode_oauth_payload yields the envelope text and
 * apply_oauth_profile writes its parts to .credentials.json and .claude.json, dropping key-profile
 * entries from settings.json. Credentials travel as unparsed text and are parsed only to check the
 * token, plan or expiry. Both apply and logout call the backup step before touching the login.
 */
#include "api_config/claude_oauth.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "api_config/api_profile_fields.h"
#include "api_config/claude_apply.h"
#include "api_config/claude_files.h"
#include "api_config/limits.h"
#include "api_config/oauth_envelope.h"
#include "api_config/profile_store.h"
#include "api_config/vault_link.h"
#include "core/error.h"
#include "core/json_utils.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/record_copy.h"
#include "core/say.h"
#include "core/text.h"
#include "database/database.h"
#include "secrets/local_crypto.h"
#include "workspace/remote_path.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;

namespace tarnlex::api_config {
namespace {

// Used both to name backups and to find those to prune. Logins parked as ".official-backup" do not
// match and are never pruned here.
constexpr std::string_view kBackupPrefix = ".credentials.json.bak.";

// Members of `env` that carry a key profile; the OAuth login drops them.
constexpr std::string_view kProfileEnvKeys[] = {
    "ANTHROPIC_API_KEY",           "ANTHROPIC_AUTH_TOKEN",           "ANTHROPIC_BASE_URL",
    "ANTHROPIC_MODEL",             "ANTHROPIC_DEFAULT_OPUS_MODEL",   "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL",
};

// The pointer refers into doc, so the document must outlive it. A document that is no object, or
// has no claudeAiOauth object, gives null.
const nlohmann::json* oauth_object(const nlohmann::json& doc) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find("claudeAiOauth");
    return it != doc.end() && it->is_object() ? &*it : nullptr;
}

// Accepts null, so the result of oauth_object can be passed straight in. Fractions and numeric
// strings are not converted but count as absent.
std::optional<std::int64_t> int64_member(const nlohmann::json* object, std::string_view key) {
    if (!object) return std::nullopt;
    auto it = object->find(key);
    if (it == object->end() || !it->is_number_integer()) return std::nullopt;
    // Values above INT64_MAX would turn negative in the conversion: 9223372036854775808 gives
    // nothing instead of -9223372036854775808.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool iequals_ascii(std::string_view a, std::string_view b) { return core::ascii_lower(a) == core::ascii_lower(b); }

}  // namespace

template <class Json>
bool clear_key_profile_settings(Json& settings) {
    // Counts what was really erased, so the result is true only if settings changed. Other env
    // members stay, and so does the env object itself when it ends up empty.
    std::size_t removed = 0;
    if (auto env = settings.find("env"); env != settings.end() && env->is_object()) {
        const std::size_t before = env->size();
        for (auto key : kProfileEnvKeys) env->erase(std::string(key));
        // Included in the size difference below; switching off can only remove an entry, so the
        // subtraction cannot wrap.
        set_auto_compact_window(*env, false);
        removed += before - env->size();
    }
    removed += settings.erase("apiKey");
    removed += settings.erase("apiKeyHelper");
    return removed > 0;
}
template bool clear_key_profile_settings(nlohmann::json&);
template bool clear_key_profile_settings(nlohmann::ordered_json&);

std::optional<ClaudeOAuthEnvelope> open_oauth_envelope(const ApiProfile& profile) {
    // Each failure here looks the same to the caller: not an OAuth profile, no payload, failed
    // decryption or failed parsing. decode_oauth_payload reports the reason instead.
    if (profile.auth_type != kAuthOAuth || !profile.oauth_payload) return std::nullopt;
    auto plain = secrets::decrypt_value(*profile.oauth_payload);
    if (!plain) return std::nullopt;
    auto envelope = parse_oauth_envelope(*plain);
    if (!envelope) return std::nullopt;
    return *std::move(envelope);
}

// The counterpart of open_oauth_envelope: serializes first, then encrypts. A missing email is kept
// as missing.
Result<std::string> seal_oauth_envelope(std::string_view credentials, const std::optional<std::string>& email) {
    return secrets::encrypt_value(serialize_oauth_envelope({1, std::string(credentials), email}));
}

Result<nlohmann::json> read_claude_credentials() {
    const fs::path path = TRY(core::as_result(workspace::claude_credentials_path()));
    if (!path_exists(path)) return std::unexpected(AppError::custom(core::say("api_config.file_not_found", "未找到 {path}", {path.string()})));
    auto text = read_text_if_exists(path);
    // The file was there a moment ago; if it vanished before the read, text holds no value and the
    // message says "not found".
    if (!text || !*text)
        return std::unexpected(
            AppError::custom(core::say("workspace.unread", "读取 {file} 失败: {reason}", {".credentials.json", (text ? std::string("not found") : text.error().display())})));
    try {
        return core::parse_json_or_throw(**text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AppError::custom(core::say("workspace.unparsed", "解析 {file} 失败: {reason}", {".credentials.json", core::parse_error_without_text(e)})));
    }
}

std::optional<std::string> read_claude_credentials_text() {
    auto path = workspace::claude_credentials_path();
    if (!path) return std::nullopt;
    auto text = read_text_if_exists(*path);
    // Unreadable, blank or non-UTF-8 content counts as no login. The text itself is returned
    // untrimmed, because reconcile_oauth compares it with the stored copy character for character.
    if (!text || !*text || core::first_invalid_utf8(**text) || core::trim(**text).empty()) return std::nullopt;
    return **text;
}

// The two values are independent: a missing plan does not hide the expiry. Credentials that cannot
// be used leave both empty.
PlanAndExpiry read_claude_plan_and_expiry(std::string_view credentials) {
    PlanAndExpiry out;
    auto doc = core::parse_json(credentials);
    const auto* oauth = oauth_object(doc);
    if (!oauth) return out;
    if (auto plan = oauth->find("subscriptionType"); plan != oauth->end() && plan->is_string()) out.plan = plan->get<std::string>();
    out.expires_at = int64_member(oauth, "expiresAt");
    return out;
}

// Returns no token; success only means that claudeAiOauth.accessToken is a non-empty string.
// Import, apply and reconcile use it as their gate, and it does not look at the expiry.
Result<void> access_token_of_credentials(std::string_view credentials) {
    nlohmann::json doc;
    try {
        doc = core::parse_json_or_throw(credentials);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AppError::custom(core::say("accounts.credentials_not_json", "凭证不是合法 JSON: {reason}", {core::parse_error_without_text(e)})));
    }
    const auto* oauth = oauth_object(doc);
    if (oauth) {
        auto token = oauth->find("accessToken");
        if (token != oauth->end() && token->is_string() && !token->get<std::string>().empty()) return {};
    }
    return std::unexpected(
        AppError::custom(core::say("api_config.not_oauth", "当前不是 Claude OAuth 模式（缺少 claudeAiOauth.accessToken）")));
}

std::optional<std::string> refresh_token_expired_at(std::string_view credentials) {
    auto doc = core::parse_json(credentials);
    auto expires = int64_member(oauth_object(doc), "refreshTokenExpiresAt");
    // No value means either not expired or no expiry recorded, so credentials without the field
    // pass. The exact millisecond of expiry already counts as expired.
    if (!expires || now_ms() < *expires) return std::nullopt;
    // The field is in milliseconds and time_t in seconds: 1700000000000 becomes 1700000000.
    auto text = core::local_time_text(static_cast<std::time_t>(*expires / 1000), "%Y-%m-%d %H:%M");
    // The raw number is shown when it cannot be formatted, so an expired token is still reported.
    if (text.empty()) return "时间戳 " + std::to_string(*expires);
    return text;
}

std::optional<std::string> oauth_email_from_claude_json(std::string_view text) {
    auto doc = core::parse_json(text);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const nlohmann::json* value = nullptr;
    if (auto account = doc.find("oauthAccount"); account != doc.end() && account->is_object()) {
        // The nested address takes precedence by being present: if it is there but not a string,
        // the result is empty and the top-level email is not tried.
        if (auto address = account->find("emailAddress"); address != account->end()) value = &*address;
    }
    if (!value) {
        if (auto email = doc.find("email"); email != doc.end()) value = &*email;
    }
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::string> read_claude_oauth_email() {
    auto path = workspace::claude_json_path();
    if (!path) return std::nullopt;
    auto text = read_text_if_exists(*path);
    if (!text || !*text) return std::nullopt;
    return oauth_email_from_claude_json(**text);
}

template <class Json>
void set_oauth_account(Json& doc, const std::optional<std::string>& email) {
    // Without an address both entries go, so the previous account's email does not remain beside
    // the new credentials.
    if (!email || core::trim(*email).empty()) {
        doc.erase("email");
        doc.erase("oauthAccount");
        return;
    }
    auto account = doc.find("oauthAccount");
    // For the same address the whole oauthAccount object is kept with its other members. For a
    // different one it is replaced, since those members describe the previous account.
    const bool same = account != doc.end() && account->is_object() && account->contains("emailAddress") &&
                      (*account)["emailAddress"] == *email;
    if (!same) doc["oauthAccount"] = Json{{"emailAddress", *email}};
    doc["email"] = *email;
}
template void set_oauth_account(nlohmann::json&, const std::optional<std::string>&);
template void set_oauth_account(nlohmann::ordered_json&, const std::optional<std::string>&);

// Returns envelope text in the form apply_oauth_profile takes. Unlike open_oauth_envelope it names
// the failing step, and it may return newer credentials than the profile holds; without a vault
// copy the decrypted text is passed on as it is.
Result<std::string> decode_oauth_payload(const ApiProfile& profile) {
    if (!profile.oauth_payload)
        return std::unexpected(AppError::custom(core::say("api_config.oauth_no_data", "OAuth 档案缺少凭证数据")));
    const std::string plain = TRY(secrets::decrypt_value(*profile.oauth_payload));
    auto envelope = parse_oauth_envelope(plain);
    if (!envelope) return std::unexpected(AppError::custom(core::say("api_config.oauth_envelope_unparsed", "OAuth envelope 解析失败: {reason}", {envelope.error().detail()})));
    // The vault's copy wins: another instance may have refreshed this account's tokens.
    if (auto shared = vault_lookup_credentials(profile.tool_id, envelope->email))
        return serialize_oauth_envelope({1, *shared, envelope->email});
    return plain;
}

Result<void> apply_oauth_profile(std::string_view envelope_text, bool force) {
    auto envelope = parse_oauth_envelope(envelope_text);
    if (!envelope) return std::unexpected(AppError::custom(core::say("workspace.unparsed", "解析 {file} 失败: {reason}", {"envelope", envelope.error().detail()})));
    // Checked before the expiry, and force does not skip it: an envelope without an access token
    // never reaches the disk.
    TRY(access_token_of_credentials(envelope->credentials));
    if (auto expired = refresh_token_expired_at(envelope->credentials)) {
        // The recorded time is only a hint, so the caller may insist. The bracketed code at the
        // start of the message sets this refusal apart from other failures.
        if (!force)
            return std::unexpected(AppError::custom(core::say(
                "api_config.oauth_refresh_expired",
                "[OAUTH_REFRESH_EXPIRED] 该账号的登录凭据按记录已于 {time} "
                "过期。继续切换会用这份凭据覆盖磁盘上当前的登录态，若它真的失效了 CLI "
                "会要求重新登录。可以直接强制切换试试（很多时候仍然可用），不行再用「添加账号」重新登录这个账号（登录后会自动更新此档案）。",
                {*expired})));
        core::log::warn(kLogTarget, "用户确认强制切换：OAuth 档案的 refreshToken 记录显示已于 {} 过期，仍照写磁盘", *expired);
    }
    const fs::path dir = TRY(core::as_result(workspace::claude_config_dir()));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(AppError::custom(core::say("workspace.folder_uncreated", "创建 {folder} 目录失败: {reason}", {".claude", ec.message()})));

    // Both documents are read before anything is written: a file we must refuse stops the
    // apply while the login on disk is still the old one.
    const fs::path claude_json = TRY(core::as_result(workspace::claude_json_path()));
    nlohmann::ordered_json state = TRY(read_claude_json_file(claude_json));
    const fs::path settings_path = dir / "settings.json";
    std::optional<nlohmann::ordered_json> settings;
    // A missing settings.json leaves this empty and is not created later: there would be no key
    // entries to remove.
    if (path_exists(settings_path)) settings = TRY(read_claude_settings_file(settings_path));

    // If the old login cannot be copied, the apply stops here with that login still in place.
    TRY(backup_claude_credentials());
    if (auto w = write_credential_text(dir / ".credentials.json", envelope->credentials); !w)
        return std::unexpected(AppError::custom(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {".credentials.json", w.error().display()})));
    // Credentials are written first and the account second; a failure from here on leaves the new
    // credentials on disk, with the old ones in the backup just made.
    set_oauth_account(state, envelope->email);
    TRY(write_json_file(claude_json, state, ".claude.json"));
    if (settings) {
        // The result is ignored: settings.json is written back even when nothing was removed.
        clear_key_profile_settings(*settings);
        TRY(write_json_file(settings_path, *settings, "settings.json"));
    }
    return {};
}

Result<void> backup_claude_credentials() {
    const fs::path dir = TRY(core::as_result(workspace::claude_config_dir()));
    const fs::path credentials = dir / ".credentials.json";
    // Without a login there is nothing to copy, but old backups are still pruned.
    if (path_exists(credentials)) {
        if (auto c = copy_credential(credentials, dir / (std::string(kBackupPrefix) + backup_stamp())); !c)
            return std::unexpected(AppError::custom(core::say("workspace.unbacked", "备份 {file} 失败: {reason}", {".credentials.json", c.error().display()})));
    }
    // The names start with the time stamp, so name order is age order.
    std::vector<fs::path> backups;
    std::error_code ec;
    // Pruning is best effort: a listing error ends the loop and a failed removal is skipped, while
    // the call still succeeds because the copy exists.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(kBackupPrefix)) backups.push_back(it->path());
    std::sort(backups.begin(), backups.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    // Removes from the oldest end. With 5 backups and a limit of 3, i takes 0 and 1 and the three
    // newest stay. Adding to i instead of subtracting from the size avoids unsigned wrap-around.
    if (backups.size() > limits::kCredentialBackupsKept)
        for (std::size_t i = 0; i + limits::kCredentialBackupsKept < backups.size(); ++i) fs::remove(backups[i], ec);
    return {};
}

Result<void> delete_claude_credentials() {
    const fs::path path = TRY(core::as_result(workspace::claude_credentials_path()));
    std::error_code ec;
    // Removing a file that does not exist sets no error, so logging out twice succeeds.
    fs::remove(path, ec);
    if (ec) return std::unexpected(AppError::custom(core::say("workspace.undeleted", "删除 {file} 失败: {reason}", {".credentials.json", ec.message()})));
    return {};
}

Result<void> remove_claude_oauth_account() {
    const fs::path path = TRY(core::as_result(workspace::claude_json_path()));
    // Returns early so that a logout does not create a .claude.json where there was none.
    if (!path_exists(path)) return {};
    nlohmann::ordered_json doc = TRY(read_claude_json_file(path));
    doc.erase("email");
    doc.erase("oauthAccount");
    return core::as_result(core::write_json_atomic(path, doc));
}

bool oauth_profile_has_email(const ApiProfile& profile, const std::optional<std::string>& email) {
    if (profile.auth_type != kAuthOAuth || !profile.oauth_payload) return false;
    auto envelope = open_oauth_envelope(profile);
    const std::optional<std::string> stored = envelope ? envelope->email : std::nullopt;
    // An exact, case-sensitive comparison in which two missing emails are equal. A profile whose
    // envelope cannot be opened therefore matches a caller that has no email.
    return stored == email;
}

// Copies the login on disk back into the profile of the same account, since Claude Code may have
// refreshed the tokens there. True means a profile was updated; false covers no usable login, no
// matching profile and nothing new.
Result<bool> reconcile_oauth(database::Database& db) {
    auto text = read_claude_credentials_text();
    if (!text || !access_token_of_credentials(*text)) return false;
    auto email = read_claude_oauth_email();
    // The email is the only link between the files and a profile, so without it no profile can be
    // chosen.
    if (!email || core::trim(*email).empty()) return false;
    // Offered before the search, so the vault is told of the login even if no profile matches or
    // the matching one is current.
    offer_credentials_to_vault(kClaudeCode, email, *text);

    const auto profiles = TRY(list_all_profiles(db));
    for (const auto& profile : profiles) {
        if (profile.tool_id != kClaudeCode || profile.auth_type != kAuthOAuth) continue;
        auto envelope = open_oauth_envelope(profile);
        if (!envelope || !envelope->email || !iequals_ascii(*envelope->email, *email)) continue;
        // Only the first profile of the account is considered.
        if (envelope->credentials == *text) return false;
        // Sealed with the email as spelled on disk; the match above ignores ASCII case, so the
        // stored spelling may change.
        const std::string sealed = TRY(seal_oauth_envelope(*text, email));
        // The edit starts as a copy of the profile, and the new payload is passed separately.
        const auto edit = core::copy_record<ProfileEdit>(profile);
        TRY(update_profile_full(db, edit, kAuthOAuth, PayloadChange(std::optional<std::string>(sealed))));
        core::log::info(kLogTarget, "reconcile_oauth: 已用磁盘最新凭证刷新档案 id={} email={}", profile.id, *email);
        return true;
    }
    return false;
}

Result<void> clear_claude_oauth_login_state(const std::optional<std::string>& workspace_id) {
    // The steps below work on this machine's files, so a remote workspace is refused before they
    // touch the local login.
    if (workspace_id && workspace::remote_host_id(*workspace_id))
        return std::unexpected(AppError::custom(
            core::say("api_config.remote_logout", "远程 workspace 请在该主机终端执行 `claude /logout` 清除登录态")));
    (void)backup_claude_credentials();
    // The backup result is dropped on purpose: a failed copy must not keep the user logged in.
    // Credentials go before the account entry, so an error here leaves .claude.json unchanged.
    TRY(delete_claude_credentials());
    return remove_claude_oauth_account();
}

Result<ApiProfile> import_claude_oauth_as_profile(database::Database& db, std::string_view name) {
    const std::string trimmed = core::trim(name);
    if (trimmed.empty()) return std::unexpected(AppError::custom(core::say("api_config.name_empty", "档案名称不能为空")));
    auto text = read_claude_credentials_text();
    if (!text)
        return std::unexpected(
            AppError::custom(core::say("api_config.no_local_oauth", "读取 Claude 凭证失败：本机未登录 OAuth 账号")));
    // Checked before anything is stored, so a login without an access token does not become a
    // profile.
    TRY(access_token_of_credentials(*text));
    // The email is optional here. A profile imported without one is skipped by reconcile_oauth,
    // which needs an address to match.
    auto email = read_claude_oauth_email();
    const std::string sealed = TRY(seal_oauth_envelope(*text, email));
    NewProfile p;
    p.id = TRY(new_profile_id());
    p.name = trimmed;
    p.provider = std::string(kOAuthProvider);
    p.tool_id = std::string(kClaudeCode);
    p.use_proxy = oauth_profile_use_proxy_default(db);
    p.auth_type = std::string(kAuthOAuth);
    p.oauth_payload = sealed;
    p.workspace_id = std::string(kLocalWorkspace);
    TRY(insert_profile(db, p));
    // Read back so that the caller gets the record as stored, including whatever the insert filled
    // in.
    auto stored = TRY(get_profile(db, p.id));
    if (!stored) return std::unexpected(AppError::custom(core::say("api_config.imported_unread", "导入 OAuth 档案后无法查询到记录")));
    return *stored;
}

}  // namespace tarnlex::api_config
