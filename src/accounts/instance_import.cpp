/*
 * Previews and imports what another instance of the program holds: the API profiles in its
 * database and the Claude and Codex logins its tools use now. Both entry points begin with
 * open_source, which finds the source's folders and reads its profiles, and both name items by the
 * same import ids, so an id from the preview can be handed to the import. The import reads the
 * source again and takes nothing from the preview but those ids. Logins of both kinds end in
 * store_login, which replaces or inserts by account, while other profiles are inserted directly as
 * new rows.
 */
#include "accounts/instance_import.h"

#include <fmt/format.h>

#include "accounts/login_store.h"
#include "api_config/api_profile_fields.h"
#include "api_config/oauth_envelope.h"
#include "api_config/profile_store.h"
#include "api_config/quota_services.h"
#include "api_config/vault_link.h"
#include "codex_config/identity.h"
#include "core/agent_tools.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_copy.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "secrets/local_crypto.h"

namespace fs = std::filesystem;

namespace tarnlex::accounts::instance {
namespace {

namespace ac = api_config;
using core::kCodex;
using nlohmann::ordered_json;

constexpr std::string_view kCodexOAuthProvider = "openai-oauth";
constexpr std::string_view kClaudeReuseProvider = "_claude_reuse";
// The preview gives these ids out and the import compares them literally, so a change here must
// reach every holder of an id. Profile ids are the prefix plus the source row's id: row "abc"
// becomes "profile:abc".
constexpr std::string_view kCurrentClaude = "current:claude-code:oauth";
constexpr std::string_view kCurrentCodex = "current:codex:oauth";
constexpr std::string_view kProfilePrefix = "profile:";
// Shared by preview and import, so a refused item gives the same reason in both.
constexpr std::string_view kReuseReason = "复用 Claude 认证是虚拟档案，不能作为独立凭证导入";
constexpr std::string_view kNoPayload = "OAuth 档案缺少凭证数据";

// What the import works from: the source's identity, folders and profiles.
struct Source {
    InstanceId id;
    InstanceLocations at;
    std::vector<SourceProfile> profiles;
};

// The self-import check applies only outside the development family, because there the numbers
// count other folders: current 2 may import from development instance 2. Two missing numbers
// compare equal, which stops the default instance from importing itself.
Fallible<Source> open_source(const ImportScope& scope, std::optional<std::uint32_t> number, bool cross_env) {
    if (!cross_env && number == scope.current) return std::unexpected(core::say("accounts.import_from_self", "不能从当前实例导入"));
    Source source;
    source.id = {number, cross_env};
    // The paths must come first, since the profiles are read from the database they point to. A
    // failure in either step ends the whole preview or import, not just one item.
    source.at = TRY(resolve_instance_paths(scope.roots, source.id));
    source.profiles = TRY(read_source_profiles(source.at));
    return source;
}

// The vault's key also serves as the identity of an account here, so the duplicate checks and the
// quota reset agree with it. Without a key nothing can be matched.
std::optional<std::string> account_key(std::string_view tool_id, const std::optional<std::string>& email) {
    return ac::vault_key(tool_id, email);
}

// This instance's OAuth profile of the tool in the local workspace whose login is the account's.
Result<std::optional<ac::ApiProfile>> find_local_oauth_profile(database::Database& db, std::string_view tool_id,
                                                               const std::optional<std::string>& email) {
    // Goes through this instance's OAuth profiles in turn, opens each payload with the local key
    // and compares account keys, not names or ids. The first match wins.
    const auto wanted = account_key(tool_id, email);
    // Without this return, a local login whose own key is missing would compare equal to the
    // missing one, and the import would overwrite an unrelated account.
    if (!wanted) return std::nullopt;
    const auto profiles = TRY(ac::list_profiles_for_tool(db, ac::kLocalWorkspace, tool_id));
    for (const auto& p : profiles) {
        if (p.auth_type != ac::kAuthOAuth || !p.oauth_payload) continue;
        auto opened = secrets::decrypt_value(*p.oauth_payload);
        // A payload that does not open is passed over, so its account counts as not held and an
        // import of that account adds a new profile.
        if (opened && account_key(tool_id, oauth_payload_email(tool_id, *opened)) == wanted) return p;
    }
    return std::nullopt;
}

// Only for the preview's hint, so a failed lookup reads as "not held". The import does its own
// lookup in store_login, where the same failure makes the item fail.
bool already_held(database::Database& db, std::string_view tool_id, const std::optional<std::string>& email) {
    auto found = find_local_oauth_profile(db, tool_id, email);
    return found && *found;
}

bool same_account(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && core::unicode_lower(core::trim_unicode(*a)) == core::unicode_lower(core::trim_unicode(*b));
}

std::string codex_auth_path(const InstanceLocations& at) { return (at.codex_home / "auth.json").string(); }

std::optional<std::string> codex_email(std::string_view auth_json) {
    auto identity = codex_config::parse_auth_identity(auth_json);
    return identity ? identity->email : std::nullopt;
}

std::string join_parts(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : " · ") + part;
    return out;
}

// An item as the preview builds it: its detail still as separate parts, joined when shown.
struct Item : ImportPreviewItem {
    std::vector<std::string> parts;

    // Copies only the base part, which drops the separate parts. With no parts the detail stays
    // unset instead of becoming an empty string.
    ImportPreviewItem shown() const {
        ImportPreviewItem out = *this;
        if (!parts.empty()) out.detail = join_parts(parts);
        return out;
    }
};

// Credentials without a readable expiry time add no part, so the preview says nothing about their
// freshness.
void add_freshness(Item& item, std::string_view credentials, std::int64_t now_ms) {
    if (auto expires = oauth_expires_at(credentials)) item.parts.push_back(describe_token_freshness(*expires, now_ms));
}

// The source's own Claude login, when it has an access token.
struct LiveClaude {
    std::string credentials;
    std::optional<std::string> email;
};
// Requires a stored access token, but the email may be missing. The two come from different files:
// the token from .credentials.json, the email from .claude.json.
std::optional<LiveClaude> live_claude_login(const Source& source) {
    auto credentials = read_credentials_json(source.at.claude_dir);
    if (!credentials || !oauth_access_token(*credentials)) return std::nullopt;
    return LiveClaude{std::move(*credentials), oauth_account_email(source.at.claude_json)};
}

// Fills in either a reason for refusal or the details of an importable login. The checks run from
// the missing key file through the missing payload to the failed decryption, so the user sees the
// first cause and not a later symptom.
void describe_oauth_profile(database::Database& db, const Source& source, const SourceProfile& p, Item& item,
                            std::int64_t now_ms) {
    if (!fs::exists(source.at.data_dir / secrets::kKeyFileName)) {
        item.reason = "源实例缺少 .secret_key，无法解密 OAuth 档案";
        return;
    }
    if (!p.oauth_payload) {
        item.reason = std::string(kNoPayload);
        return;
    }
    auto opened = secrets::decrypt_with_key_file(*p.oauth_payload, source.at.data_dir);
    if (!opened) {
        item.reason = fmt::format("OAuth 档案解密失败: {}", opened.error().display());
        return;
    }
    // Set once the payload has opened. Its shape is judged only at import, by open_source_login,
    // so an item offered here can still be refused there.
    item.can_import = true;
    const auto email = oauth_payload_email(p.tool_id, *opened);
    item.account_key = account_key(p.tool_id, email);
    item.already_exists = already_held(db, p.tool_id, email);
    if (p.tool_id == ac::kClaudeCode) {
        item.parts.push_back(fmt::format("OAuth: {}", email.value_or("")));
        // Mirrors the choice made in open_source_login: for the same account the live credentials
        // are imported, so their expiry is shown and not that of the stored payload. Keep the two
        // conditions alike, or the preview promises a different login from the one stored.
        if (auto live = live_claude_login(source); live && same_account(live->email, email)) {
            add_freshness(item, live->credentials, now_ms);
            item.parts.emplace_back("将自动同步源最新凭证");
        } else if (auto envelope = ac::parse_oauth_envelope(*opened)) {
            add_freshness(item, envelope->credentials, now_ms);
        }
    } else if (p.tool_id == kCodex) {
        item.parts.push_back(fmt::format("OAuth: {}", email.value_or("")));
    } else {
        item.parts.emplace_back("OAuth 档案");
    }
}

// The six values in the inner braces fill the first six fields of ImportPreviewItem by position,
// ending with source_kind. All are strings, so a changed order there would still compile.
Item profile_item(database::Database& db, const Source& source, const SourceProfile& p, std::int64_t now_ms) {
    Item item{{std::string(kProfilePrefix) + p.id, p.name, p.tool_id, p.provider, p.auth_type, "profile"}};
    if (p.provider == kClaudeReuseProvider) {
        item.reason = std::string(kReuseReason);
    } else if (p.auth_type == ac::kAuthOAuth) {
        describe_oauth_profile(db, source, p, item, now_ms);
    } else {
        // A profile without OAuth can come over even when its key did not open. The detail shows
        // the base URL, or the model when there is no URL, plus the note about the key.
        item.can_import = true;
        if (!p.base_url.empty()) item.parts.push_back(p.base_url);
        else if (!p.model.empty()) item.parts.push_back(p.model);
        if (p.key_error) item.parts.emplace_back("API Key 无法解密，导入后需重新填写");
    }
    return item;
}

// Offers the logins lying in the source's tool folders. These files are read as plain text, so
// unlike OAuth profiles they need no source key file.
std::vector<Item> current_login_items(database::Database& db, const Source& source, std::int64_t now_ms) {
    std::vector<Item> items;
    if (auto live = live_claude_login(source)) {
        Item item{{std::string(kCurrentClaude), live->email.value_or("Claude 官方 OAuth"), std::string(ac::kClaudeCode),
                   std::string(ac::kOAuthProvider), std::string(ac::kAuthOAuth), "current_oauth"}};
        item.can_import = true;
        item.parts.push_back(live->email ? fmt::format("当前官方 OAuth: {}", *live->email) : std::string("当前官方 OAuth"));
        add_freshness(item, live->credentials, now_ms);
        item.account_key = account_key(ac::kClaudeCode, live->email);
        item.already_exists = already_held(db, ac::kClaudeCode, live->email);
        items.push_back(std::move(item));
    }
    // An unreadable auth.json, or one without tokens, adds no item and no error. The import of the
    // same login reports both cases as failures.
    if (auto text = core::read_file(codex_auth_path(source.at)); text && codex_tokens(*text)) {
        const auto email = codex_email(*text);
        Item item{{std::string(kCurrentCodex), email.value_or("Codex 官方 OAuth"), std::string(kCodex),
                   std::string(kCodexOAuthProvider), std::string(ac::kAuthOAuth), "current_oauth"}};
        item.can_import = true;
        if (email) item.parts.push_back(fmt::format("当前官方 OAuth: {}", *email));
        item.account_key = account_key(kCodex, email);
        item.already_exists = already_held(db, kCodex, email);
        items.push_back(std::move(item));
    }
    return items;
}

// --- Import ---

bool local_proxy_switch(database::Database& db, std::string_view tool_id) {
    auto on = ac::tool_proxy_switch(db, tool_id);
    if (on) return *on;
    core::log::warn(kLogTarget, "读取全局代理设置失败，导入档案按不使用代理处理: {}", on.error().display());
    return false;
}

// Runs after the login is stored, so a failure is only logged and the stored login still counts as
// imported.
void reset_quota_state(database::Database& db, const std::optional<std::string>& key) {
    if (!key) return;
    if (auto r = ac::quota_services()->reset_account_state(db, *key); !r)
        core::log::warn(kLogTarget, "[实例导入] 复位账号 {} 的额度失败态失败: {}", *key, r.error().display());
}

enum class Outcome { Imported, Replaced };
struct Stored {
    Outcome outcome;
    std::string name;
};

// A login sealed under this instance's key, as a new profile or in place of the account's own.
struct Login {
    std::string tool_id;
    std::optional<std::string> email;
    std::string credentials;  // what the vault keeps
    std::string sealed;       // the payload
    ac::NewProfile row;       // the profile to insert when the account has none here
};

// Decides by account whether a login replaces or adds. Since the lookup is made anew for each
// login, two items of one account in a single import give first Imported and then Replaced,
// provided the account has a key.
Result<Stored> store_login(database::Database& db, Login login) {
    // Comes before the database work, and a failure further down does not take the offer back.
    ac::offer_credentials_to_vault(login.tool_id, login.email, login.credentials);
    const auto existing = TRY(find_local_oauth_profile(db, login.tool_id, login.email));
    Stored stored;
    if (existing) {
        core::log::info(kLogTarget, "[实例导入] 本机已有同账号 OAuth 档案，改为替换凭据: id={}, name={}", existing->id, existing->name);
        // The edit is copied from the existing profile, so its name and other settings stay as the
        // user left them and only the login changes. The row prepared in login.row is not used on
        // this path.
        const auto edit = core::copy_record<ac::ProfileEdit>(*existing);
        TRY(ac::update_profile_full(db, edit, ac::kAuthOAuth, ac::PayloadChange(std::in_place, login.sealed)));
        stored = {Outcome::Replaced, existing->name};
    } else {
        // Only an insert needs an id, so it is made here and not by the callers. This block also
        // sets the auth type, payload and workspace, and overwrites whatever a caller put there.
        login.row.id = TRY(ac::new_profile_id());
        login.row.auth_type = std::string(ac::kAuthOAuth);
        login.row.oauth_payload = login.sealed;
        login.row.workspace_id = std::string(ac::kLocalWorkspace);
        TRY(ac::insert_profile(db, login.row));
        stored = {Outcome::Imported, login.row.name};
    }
    // Reached by both paths once the write has succeeded. Failures recorded for the old login
    // should not hold back the new one.
    reset_quota_state(db, account_key(login.tool_id, login.email));
    return stored;
}

// Builds a row for a current login, which has no profile to copy from: it is named after the
// email, or after base_name when there is none. The fields it leaves out are filled by store_login
// on insert.
ac::NewProfile login_row(database::Database& db, const Source& source, std::string_view tool_id, std::string_view provider,
                         const std::optional<std::string>& email, std::string_view base_name) {
    ac::NewProfile row;
    row.name = imported_profile_name(email.value_or(std::string(base_name)), source.id);
    row.provider = std::string(provider);
    row.tool_id = std::string(tool_id);
    row.use_proxy = local_proxy_switch(db, tool_id);
    return row;
}

// Reads the files anew, so a login that changed or ended after the preview is judged as it is now.
// The payload is an envelope of credentials and email, while the vault is offered the bare
// credentials.
Result<Stored> import_current_claude(database::Database& db, const Source& source) {
    auto credentials = read_credentials_json(source.at.claude_dir);
    if (!credentials) return std::unexpected(AppError::custom(core::say("accounts.source_claude_not_logged_in", "读取源 Claude OAuth 凭证失败：源实例未登录 OAuth 账号")));
    if (!oauth_access_token(*credentials)) return std::unexpected(AppError::custom(core::say("accounts.source_claude_not_oauth", "源 Claude 当前凭证不是 OAuth 模式")));
    const auto email = oauth_account_email(source.at.claude_json);
    const std::string envelope = ac::serialize_oauth_envelope({1, *credentials, email});
    Login login{std::string(ac::kClaudeCode), email, *credentials, TRY(secrets::encrypt_value(envelope)),
                login_row(db, source, ac::kClaudeCode, ac::kOAuthProvider, email, "Claude 官方 OAuth")};
    return store_login(db, std::move(login));
}

// Codex needs no envelope: the text of auth.json is both the sealed payload and what the vault is
// offered, because its email can be read from the text itself.
Result<Stored> import_current_codex(database::Database& db, const Source& source) {
    auto text = core::read_file(codex_auth_path(source.at));
    if (!text) return std::unexpected(AppError::custom(core::say("accounts.source_codex_unread", "读取源 Codex auth.json 失败: {reason}", {text.error().message()})));
    if (!codex_tokens(*text)) return std::unexpected(AppError::custom(core::say("accounts.source_codex_not_oauth", "源 Codex 当前凭证不是 OAuth 模式")));
    const auto email = codex_email(*text);
    Login login{std::string(kCodex), email, *text, TRY(secrets::encrypt_value(*text)),
                login_row(db, source, kCodex, kCodexOAuthProvider, email, "Codex 官方 OAuth")};
    return store_login(db, std::move(login));
}

// The opened payload of a source OAuth profile, checked for its tool's shape; a Claude login
// takes the source's live credentials when they are the same account's (the freshest tokens).
Result<std::pair<std::string, std::string>> open_source_login(const Source& source, const SourceProfile& p) {
    if (!p.oauth_payload) return std::unexpected(AppError::custom(std::string(kNoPayload)));
    // Opened with the source's key file. The caller seals the result again under this instance's
    // key, as the payload could not be opened here otherwise.
    auto opened = secrets::decrypt_with_key_file(*p.oauth_payload, source.at.data_dir);
    if (!opened) return std::unexpected(AppError::custom(core::say("accounts.source_oauth_undecrypted", "解密源 OAuth 档案失败: {reason}", {opened.error().display()})));
    std::string text = std::move(*opened);
    if (p.tool_id == ac::kClaudeCode) {
        // The live login replaces the payload before the checks below, so they test the text that
        // will really be stored.
        if (auto live = live_claude_login(source); live && same_account(live->email, oauth_payload_email(p.tool_id, text)))
            text = ac::serialize_oauth_envelope({1, live->credentials, live->email});
    }
    nlohmann::json doc;
    try {
        doc = core::parse_json_or_throw(text);
    } catch (const std::exception& e) {
        return std::unexpected(AppError::custom(core::say("workspace.unparsed", "解析 {file} 失败: {reason}", {"envelope", core::parse_error_without_text(e)})));
    }
    if (p.tool_id == ac::kClaudeCode) {
        auto envelope = ac::parse_oauth_envelope(text);
        if (!envelope) return std::unexpected(AppError::custom(core::say("accounts.claude_oauth_malformed", "Claude OAuth 档案格式不正确")));
        // First the payload to seal, then the credentials for the vault. For Claude they differ,
        // since the envelope wraps the credentials; for the other tools the pair at the end holds
        // the same text twice.
        return std::pair{text, envelope->credentials};
    }
    // Asks only for a "tokens" object, not for a filled token in it. For tools other than Claude
    // and Codex, being valid JSON is enough.
    if (p.tool_id == kCodex && !(doc.is_object() && doc.contains("tokens") && doc["tokens"].is_object()))
        return std::unexpected(AppError::custom(core::say("accounts.codex_oauth_malformed", "Codex OAuth 档案格式不正确")));
    return std::pair{text, text};
}

// Imports one profile of the source by its row id. OAuth profiles leave through store_login and
// may replace a local one; all others become a new profile even when an equal one exists. Notes
// receive what the user must be told although the import succeeded.
Result<Stored> import_source_profile(database::Database& db, const Source& source, std::string_view id,
                                       std::vector<std::string>& notes) {
    const SourceProfile* found = nullptr;
    for (const auto& p : source.profiles)
        if (p.id == id) found = &p;
    if (!found) return std::unexpected(AppError::custom(core::say("accounts.source_profile_missing", "源档案不存在: {id}", {id})));
    const SourceProfile& p = *found;
    // The preview already marks such profiles as not importable, but the ids come from the caller,
    // so the rule is enforced again here.
    if (p.provider == kClaudeReuseProvider) return std::unexpected(AppError::custom(std::string(kReuseReason)));
    ac::NewProfile row;
    row.name = imported_profile_name(p.name, source.id);
    row.provider = p.provider;
    row.api_key = p.api_key;
    row.base_url = p.base_url;
    row.tool_id = p.tool_id;
    row.model = p.model;
    row.key_auth_type = p.key_auth_type;
    if (p.auth_type == ac::kAuthOAuth) {
        auto [payload, credentials] = TRY(open_source_login(source, p));
        // An OAuth profile keeps the source's own proxy choice, while an API key profile below
        // takes this instance's switch for the tool. On a replacement neither counts, as the
        // existing profile keeps its setting.
        row.use_proxy = p.use_proxy;
        // Taken from the payload after the possible swap for the live login, so the email fits the
        // credentials being stored.
        const auto email = oauth_payload_email(p.tool_id, payload);
        Login login{p.tool_id, email, credentials, TRY(secrets::encrypt_value(payload)), std::move(row)};
        return store_login(db, std::move(login));
    }
    row.auth_type = p.auth_type;
    row.use_proxy = local_proxy_switch(db, p.tool_id);
    row.workspace_id = std::string(ac::kLocalWorkspace);
    row.id = TRY(ac::new_profile_id());
    TRY(ac::insert_profile(db, row));
    // Imported all the same: the key is to be filled in again, and the user is told so.
    if (p.key_error) notes.push_back(fmt::format("档案 {} 的 API Key 无法解密，已导入为空，请重新填写: {}", row.name, *p.key_error));
    return Stored{Outcome::Imported, row.name};
}

}  // namespace

// Writes nothing to either instance. Profiles are listed first in the source's order, then the
// current logins that no importable profile covers.
Fallible<InstancePreview> preview_instance_profiles(database::Database& db, const ImportScope& scope,
                                                    std::optional<std::uint32_t> number, bool cross_env) {
    const Source source = TRY(open_source(scope, number, cross_env));
    std::vector<Item> items;
    for (const auto& p : source.profiles) items.push_back(profile_item(db, source, p, scope.now_ms));
    // A current login already offered as one of the profiles is not offered twice.
    for (auto& current : current_login_items(db, source, scope.now_ms)) {
        // Only an importable profile hides a current login: if the stored copy cannot be
        // decrypted, the live one is still offered. A login without an account key is kept, as it
        // cannot be shown to be a duplicate.
        bool duplicate = false;
        for (const auto& item : items)
            duplicate = duplicate || (item.can_import && item.account_key && item.account_key == current.account_key);
        if (!duplicate) items.push_back(std::move(current));
    }
    // A source without a database is valid here. It has no profiles, but its current logins can
    // still be listed.
    InstancePreview preview{choice_of(ImportableInstance{source.id, source.at, fs::exists(source.at.db)}), {}};
    for (const auto& item : items) preview.items.push_back(item.shown());
    return preview;
}

// The strings are the JSON keys its readers depend on. The pointer parameter only picks the
// overload by type. As the return type is deduced, the definition must stand before its first use.
constexpr auto fields_of(const ImportPreviewItem*) {
    using R = ImportPreviewItem;
    return std::tuple{core::field("import_id", &R::import_id),     core::field("name", &R::name),
                      core::field("tool_id", &R::tool_id),         core::field("provider", &R::provider),
                      core::field("auth_type", &R::auth_type),     core::field("source_kind", &R::source_kind),
                      core::field("detail", &R::detail),           core::field("can_import", &R::can_import),
                      core::field("reason", &R::reason),           core::field("already_exists", &R::already_exists),
                      core::field("account_key", &R::account_key)};
}
constexpr auto fields_of(const InstancePreview*) {
    return std::tuple{core::field("source", &InstancePreview::source), core::field("items", &InstancePreview::items)};
}
ordered_json to_json(const InstancePreview& preview) { return core::record_json(preview); }
core::RecordType record_type(const InstancePreview*) { return core::record_type_of<InstancePreview>("InstancePreview"); }

constexpr auto fields_of(const ImportResult*) {
    using R = ImportResult;
    return std::tuple{core::field("imported_count", &R::imported_count), core::field("replaced_count", &R::replaced_count),
                      core::field("skipped_count", &R::skipped_count),   core::field("imported_names", &R::imported_names),
                      core::field("replaced_names", &R::replaced_names), core::field("errors", &R::errors)};
}
ordered_json to_json(const ImportResult& result) { return core::record_json(result); }
// The record is registered as "InstanceImportResult", which differs from the C++ type's name.
core::RecordType record_type(const ImportResult*) { return core::record_type_of<ImportResult>("InstanceImportResult"); }

// Works through the ids in the order given. Only a source that cannot be opened fails the call as
// a whole; after that, failures of single items are collected in the result.
Fallible<ImportResult> import_profiles_from_instance(database::Database& db, const ImportScope& scope,
                                                     std::optional<std::uint32_t> number,
                                                     const std::vector<std::string>& import_ids, bool cross_env) {
    const Source source = TRY(open_source(scope, number, cross_env));
    ImportResult result;
    for (const auto& id : import_ids) {
        std::vector<std::string> notes;
        // Starts as the "unknown item" error, which stays in place when none of the three forms
        // below matches, so a stray id is counted as skipped.
        Result<Stored> stored = std::unexpected(AppError::custom(core::say("accounts.import_unknown", "未知导入项: {id}", {id})));
        if (id == kCurrentClaude) stored = import_current_claude(db, source);
        else if (id == kCurrentCodex) stored = import_current_codex(db, source);
        else if (id.starts_with(kProfilePrefix)) stored = import_source_profile(db, source, id.substr(kProfilePrefix.size()), notes);
        if (!stored) {
            ++result.skipped_count;
            result.errors.push_back(stored.error().display());
            continue;
        }
        if (stored->outcome == Outcome::Replaced) {
            ++result.replaced_count;
            result.replaced_names.push_back(stored->name);
        } else {
            ++result.imported_count;
            result.imported_names.push_back(stored->name);
        }
        // Notes belong to items that succeeded, so errors can be longer than skipped_count: one
        // failed item and one key imported empty give two errors and one skip.
        result.errors.insert(result.errors.end(), notes.begin(), notes.end());
    }
    return result;
}

}  // namespace tarnlex::accounts::instance
