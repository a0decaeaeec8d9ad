/*
 * Moves Pi logins between auth.json and the profile table, and lets a second login of a provider
 * be made without losing the first. prepare_new_login parks the provider's entry in a backup file,
 * detect_new_login shows what auth.json holds now, then finalize_new_login saves it as a profile
 * or abort_new_login puts the parked entry back. The shared prepare_login and finalize_login work
 * through the callbacks hand_over builds. A backup counts as held only when login_is_held finds
 * its credential in a stored local profile.
 */
#include "tool_config/pi/logins.h"

#include <fmt/format.h>

#include "api_config/api_profile_fields.h"
#include "api_config/profile_store.h"
#include "core/error.h"
#include "core/json_utils.h"
#include "core/record_copy.h"
#include "core/say.h"
#include "core/text.h"
#include "secrets/local_crypto.h"
#include "tool_config/login_handover.h"
#include "tool_config/opencode/fields.h"
#include "tool_config/pi/auth_file.h"
#include "tool_config/pi/local_files.h"
#include "tool_config/pi/paths.h"
#include "tool_config/profiles.h"
#include "workspace/file_transport.h"

namespace fs = std::filesystem;

namespace tarnlex::tool_config::pi {
namespace {

// A missing type, or one that is not the string "oauth", makes the entry count as a key.
bool is_oauth_entry(const json& entry) {
    return entry.is_object() && entry.contains("type") && entry["type"] == "oauth";
}

Result<api_config::ApiProfile> read_saved(database::Database& db, const std::string& id) {
    auto found = TRY(api_config::get_profile(db, id));
    if (!found) return std::unexpected(AppError::custom(core::say("tool_config.profile_not_found", "未找到档案 {id}", {id})));
    return std::move(*found);
}

// Whether a stored local profile of the provider holds this entry: a login by its `refresh` or
// as the same document, a key by its text.
bool login_is_held(database::Database& db, const std::string& provider, const json& credential) {
    // An unreadable profile list counts as not held, so in doubt the backup is kept.
    const auto profiles = api_config::list_profiles_for_tool(db, api_config::kLocalWorkspace, kPi);
    if (!profiles) return false;
    if (!is_oauth_entry(credential)) {
        const auto key = credential.is_object() && credential.contains("key") && credential["key"].is_string()
                             ? credential["key"].get<std::string>()
                             : std::string();
        for (const auto& p : *profiles)
            if (p.auth_type != api_config::kAuthOAuth && core::trim(p.provider) == provider && p.api_key == key) return true;
        return false;
    }
    // The refresh match is tried first because it still recognises a login whose other fields have
    // changed since it was saved.
    if (find_matching_oauth_profile(db, provider, core::dump_json(credential))) return true;
    for (const auto& p : *profiles) {
        if (p.auth_type != api_config::kAuthOAuth || !p.oauth_payload || core::trim(p.provider) != provider) continue;
        // Covers logins the refresh match misses, such as one with no refresh field. A payload
        // that does not decrypt is passed over. nlohmann compares parsed values, so spacing and
        // member order in the stored text make no difference.
        auto plain = secrets::decrypt_value(*p.oauth_payload);
        if (plain && core::parse_json(*plain) == credential) return true;
    }
    return false;
}

// A parked login that cannot be read is kept: only a login some profile holds may go.
bool backup_is_held(database::Database& db, const fs::path& backup) {
    auto text = workspace::read_local_text(backup, "");
    if (!text || !*text) return false;
    const auto doc = core::parse_json(**text);
    if (!doc.is_object() || !doc.contains("credential") || !doc.contains("provider") || !doc["provider"].is_string())
        return false;
    return login_is_held(db, core::trim(doc["provider"].get<std::string>()), doc["credential"]);
}

// The name a login saved without one takes: its profile's, else "<provider> 账号" as given.
std::string silent_name(database::Database& db, std::string_view provider, std::string_view entry) {
    // Only the lookup uses the trimmed provider. With no match, "anthropic" gives "anthropic 账号".
    if (auto match = find_matching_oauth_profile(db, core::trim(provider), entry))
        if (auto found = api_config::get_profile(db, *match); found && *found) return (*found)->name;
    return fmt::format("{} 账号", provider);
}

// Pi holds every provider's login in one auth.json: the provider's member is what is parked.
Fallible<bool> park_login(database::Database& db, const std::string& provider) {
    // Read first, so an auth.json that cannot be parsed stops the call before the old backup is
    // touched.
    auto doc = TRY(read_auth_json());
    const auto backup = TRY(adding_new_auth_path());
    // A backup left by an earlier hand-over may hold a login no profile saved.
    retire_backup(backup, backup_is_held(db, backup));
    if (!doc.is_object() || !doc.contains(provider)) return false;
    const json parked{{"credential", doc[provider]}, {"provider", provider}};
    // The backup is written before the entry leaves auth.json. If this write fails, auth.json
    // still has the login; once it succeeds, the backup has it too.
    TRY(write_agent_json(backup, parked, backup.filename().string(), core::NewFileMode::OwnerOnly));
    doc.erase(provider);
    TRY(write_auth_json(doc));
    return true;
}

LoginHandOver hand_over(database::Database& db, std::string_view provider) {
    const auto id = core::trim(provider);
    // id is the closures' own trimmed copy, but provider is a view and db a reference, so what
    // they refer to must outlive the returned object; the callers here use it within one call.
    return {.current = [provider] { return current_login_entry(provider); },
            .held = [&db, id](std::string_view entry) { return find_matching_oauth_profile(db, id, entry).has_value(); },
            .save = [&db, id, provider](const std::optional<std::string>& name,
                                        std::string_view entry) -> Fallible<api_config::ApiProfile> {
                // A missing name is filled in by silent_name; a given one is used even if blank,
                // and save_oauth_profile then refuses it.
                return core::as_message(
                    read_saved(db, TRY(save_oauth_profile(db, id, name ? *name : silent_name(db, provider, entry), entry))));
            },
            .park = [&db, id] { return park_login(db, id); },
            .settle = [&db](const api_config::ApiProfile&) {
                if (auto backup = adding_new_auth_path()) retire_backup(*backup, backup_is_held(db, *backup));
            },
            .no_login = fmt::format("auth.json 里没有 {} 的凭据，请先在终端里 /login", provider)};
}

}  // namespace

// Recognises a saved login by its refresh field alone: a stored payload with refresh "r1" matches
// an entry with "r1" even when the rest differs. The provider is compared as passed, so callers
// trim it first. An entry without the field, or an unreadable profile list, gives no match; the
// first matching profile wins.
std::optional<std::string> find_matching_oauth_profile(database::Database& db, std::string_view provider,
                                                       std::string_view entry) {
    const auto refresh = opencode::read_refresh_field(entry);
    if (!refresh) return std::nullopt;
    const auto profiles = api_config::list_profiles_for_tool(db, api_config::kLocalWorkspace, kPi);
    if (!profiles) return std::nullopt;
    for (const auto& p : *profiles) {
        if (p.auth_type != api_config::kAuthOAuth || p.provider != provider || !p.oauth_payload) continue;
        auto plain = secrets::decrypt_value(*p.oauth_payload);
        if (plain && opencode::read_refresh_field(*plain) == refresh) return p.id;
    }
    return std::nullopt;
}

// Has three outcomes, each returning the profile id: a non-OAuth entry becomes a new key profile,
// an unknown login becomes a new OAuth profile, and a login already saved updates its profile in
// place. New rows go to the local workspace. The name and the JSON are checked before the database
// is written.
Fallible<std::string> save_oauth_profile(database::Database& db, std::string_view provider, std::string_view name,
                                         std::string_view entry) {
    const auto trimmed = core::trim(name);
    if (trimmed.empty()) return std::unexpected(core::say("tool_config.profile_name_empty", "配置名称不能为空"));
    json doc;
    try {
        doc = core::parse_json_or_throw(entry);
    } catch (const json::exception& e) {
        return std::unexpected(core::say("accounts.credentials_unparsed", "凭据解析失败: {reason}", {core::parse_error_without_text(e)}));
    }
    api_config::NewProfile row;
    row.name = trimmed;
    row.provider = provider;
    row.tool_id = kPi;
    row.workspace_id = std::string(api_config::kLocalWorkspace);
    if (!is_oauth_entry(doc)) {
        row.id = TRY_MSG(api_config::new_profile_id());
        if (doc.is_object() && doc.contains("key") && doc["key"].is_string()) row.api_key = doc["key"].get<std::string>();
        TRY_MSG(api_config::insert_profile(db, row));
        return row.id;
    }
    // The text is encrypted as received, not re-serialised, and before any row is written, so a
    // failed encryption changes nothing.
    const auto sealed = TRY_MSG(secrets::encrypt_value(entry));
    const auto match = find_matching_oauth_profile(db, provider, entry);
    if (!match) {
        row.id = TRY_MSG(api_config::new_profile_id());
        row.auth_type = api_config::kAuthOAuth;
        row.oauth_payload = sealed;
        TRY_MSG(api_config::insert_profile(db, row));
        return row.id;
    }
    const auto existing = TRY_MSG(api_config::get_profile(db, *match));
    if (!existing) return std::unexpected(core::say("tool_config.profile_vanished", "档案在更新前消失了"));
    // The edit starts from the existing row, so what is copied and not set below keeps its value
    // through the full update.
    auto edit = core::copy_record<api_config::ProfileEdit>(*existing);
    edit.id = *match;
    edit.name = trimmed;
    edit.provider = std::string(provider);
    // An OAuth profile carries its credential in the encrypted payload, not in api_key.
    edit.api_key.clear();
    TRY_MSG(api_config::update_profile_full(db, edit, api_config::kAuthOAuth, std::optional<std::string>(sealed)));
    return *match;
}

Fallible<std::string> save_current_login_as_profile(database::Database& db, std::string_view provider,
                                                    std::string_view name) {
    const auto entry = TRY(current_login_entry(provider));
    if (!entry) return std::unexpected(core::say("tool_config.pi_no_login", "auth.json 里没有 {provider} 的凭据，请先在终端里 /login", {provider}));
    return save_oauth_profile(db, core::trim(provider), name, *entry);
}

Fallible<bool> prepare_new_login(database::Database& db, std::string_view provider) {
    return TRY(prepare_login(hand_over(db, provider))).had_previous;
}

Fallible<std::optional<std::string>> detect_new_login(std::string_view provider) { return current_login_entry(provider); }

Fallible<api_config::ApiProfile> finalize_new_login(database::Database& db, std::string_view provider,
                                                    std::string_view name) {
    return finalize_login(hand_over(db, provider), std::string(name));
}

Fallible<void> abort_new_login() {
    const auto backup = TRY(adding_new_auth_path());
    const auto text = TRY(workspace::read_local_text(backup, backup.filename().string()));
    // No backup means there is nothing to put back, so the abort succeeds without a change.
    if (!text) return {};
    json parked;
    try {
        parked = core::parse_json_or_throw(*text);
    } catch (const json::exception& e) {
        return std::unexpected(core::say("accounts.backup_unparsed", "备份解析失败: {reason}", {core::parse_error_without_text(e)}));
    }
    if (parked.is_object() && parked.contains("provider") && parked["provider"].is_string() &&
        parked.contains("credential")) {
        auto doc = TRY(read_auth_json());
        if (!doc.is_object()) doc = json::object();
        // Replaces an entry made for this provider since the parking; the other providers' entries
        // stay.
        doc[parked["provider"].get<std::string>()] = parked["credential"];
        TRY(write_auth_json(doc));
    }
    std::error_code ec;
    // Removal comes last, so a failed write above returns with the backup still there. A failed
    // removal is ignored.
    fs::remove(backup, ec);
    return {};
}

// Works like save_current_login_as_profile, but reads the saved row back to return the whole
// profile rather than its id.
Fallible<api_config::ApiProfile> import_credential_as_profile(database::Database& db, std::string_view provider,
                                                              std::string_view name) {
    return core::as_message(read_saved(db, TRY(save_current_login_as_profile(db, provider, name))));
}

}  // namespace tarnlex::tool_config::pi
