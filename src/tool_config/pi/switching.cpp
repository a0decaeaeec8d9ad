/*
 * Carries a stored Pi profile into Pi's two files and keeps both in step with later edits and
 * deletions. A switch finds the profile, opens its saved login if it has one, writes the
 * credential and then the endpoint, and leaves the activation to switch_after_files. Local writes
 * go through helpers that read, edit and write in one call, while remote writes edit documents
 * fetched from the workspace. Edits and deletions change the database row first and touch the
 * files only when the profile was the active local one.
 */
#include "tool_config/pi/switching.h"

#include <algorithm>
#include <fmt/format.h>

#include "api_config/profile_store.h"
#include "core/error.h"
#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "secrets/local_crypto.h"
#include "tool_config/pi/auth_file.h"
#include "tool_config/pi/models_file.h"
#include "tool_config/pi/paths.h"
#include "tool_config/profile_switch.h"
#include "tool_config/profiles.h"
#include "workspace/remote_path.h"

namespace tarnlex::tool_config::pi {
namespace {

// The saved login of an OAuth profile, or none for a key profile.
Fallible<std::optional<std::string>> saved_login(const api_config::ApiProfile& profile) {
    // The result has two layers: an error stops the switch, while an empty optional means a key
    // profile and sends the writers down the api_key path.
    if (profile.auth_type != api_config::kAuthOAuth) return std::optional<std::string>();
    if (!profile.oauth_payload) return std::unexpected(core::say("tool_config.oauth_no_data", "该 OAuth 档案缺少凭据数据，请重新导入"));
    return std::optional<std::string>(TRY_MSG(secrets::decrypt_value(*profile.oauth_payload)));
}

// The presence of login decides, not auth_type. An OAuth profile without a payload does not get
// this far, because saved_login has already failed.
Fallible<void> apply_credential(json& doc, const api_config::ApiProfile& profile, const std::optional<std::string>& login) {
    if (login) return set_credential_entry(doc, profile.provider, *login);
    return set_api_key_entry(doc, profile.provider, profile.api_key);
}

// The endpoint edit of a profile on a document; false when nothing needs writing.
Fallible<bool> apply_endpoint(json& doc, const std::string& provider, const std::string& base_url, const std::string& model) {
    // A provider with an api of its own needs a full entry, so the profile's single model becomes
    // a list of one, and a blank model or URL is an error. For other providers a blank URL just
    // removes the override.
    if (auto api = custom_provider_api(provider)) {
        TRY(apply_custom_provider(doc, provider, base_url, *api, {model}));
        return true;
    }
    return apply_base_url_override(doc, provider, base_url);
}

Fallible<void> write_endpoint_locally(const std::string& provider, const std::string& base_url, const std::string& model) {
    if (auto api = custom_provider_api(provider)) return upsert_custom_provider(provider, base_url, *api, {model});
    return set_provider_base_url(provider, base_url);
}

Fallible<void> write_local(const api_config::ApiProfile& profile, const std::optional<std::string>& login) {
    if (login) {
        TRY(restore_credential_locally(profile.provider, *login));
    } else {
        TRY(set_auth_api_key(profile.provider, profile.api_key));
    }
    return write_endpoint_locally(profile.provider, profile.base_url, profile.model);
}

// Each document is fetched, edited and written in turn, with the credential before the endpoint.
// An error in any step returns at once, and the caller then skips the activation.
Fallible<void> write_remote(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                            const api_config::ApiProfile& profile, const std::optional<std::string>& login) {
    auto auth = TRY(read_auth_json_in_workspace(pool, workspace_id));
    TRY(apply_credential(auth, profile, login));
    TRY(write_auth_json_in_workspace(pool, workspace_id, auth));
    auto models = TRY(read_models_json_in_workspace(pool, workspace_id));
    // A profile with a blank URL and no override on the host leaves the remote models.json
    // unwritten.
    if (TRY(apply_endpoint(models, profile.provider, profile.base_url, profile.model)))
        TRY(write_models_json_in_workspace(pool, workspace_id, models));
    return {};
}

// Takes the provider's member and override out of Pi's files after its active profile went.
void clean_up_after_delete(const std::string& provider) {
    // The two clean-ups are separate lambdas so that TRY leaves only its own one: a failure in
    // auth.json is logged and models.json is still handled.
    const auto auth = [&]() -> Fallible<void> {
        auto doc = TRY(read_auth_json());
        if (remove_entry(doc, provider)) TRY(write_auth_json(doc));
        return {};
    };
    const auto models = [&]() -> Fallible<void> {
        auto doc = TRY(read_models_json());
        // For a custom provider the api and models written by apply_custom_provider go too; for
        // others only baseUrl does, so models the user listed there survive.
        if (remove_provider_override(doc, provider, custom_provider_api(provider).has_value())) TRY(write_models_json(doc));
        return {};
    };
    if (!core::trim(provider).empty())
        if (auto done = auth(); !done) core::log::warn(kLogTarget, "删除 Pi 档案后清理 auth.json 失败: {}", done.error());
    if (auto done = models(); !done) core::log::warn(kLogTarget, "删除 Pi 档案后清理 models.json 失败: {}", done.error());
}

}  // namespace

Fallible<std::vector<api_config::ApiProfile>> list_profiles(database::Database& db, std::string_view workspace_id) {
    return core::as_message(api_config::list_profiles_for_tool(db, workspace_id, kPi));
}

Fallible<std::string> create_profile(database::Database& db, const ProfileFields& fields, std::string_view workspace_id) {
    const auto provider = core::trim(fields.provider);
    if (provider.empty()) return std::unexpected(core::say("tool_config.pi_provider_needed", "请填写 Pi 的 provider（如 openai / anthropic / deepseek）"));
    // KeyProfileText is filled by position and has the URL before the key, the reverse of
    // ProfileFields; swapping them would still compile. The URL is cleaned here because
    // insert_key_profile stores it as given.
    return insert_key_profile(db, kPi, {fields.name, provider, clean_base_url(fields.base_url), fields.api_key, fields.model},
                              workspace_id);
}

Fallible<void> update_profile(database::Database& db, const std::string& id, const ProfileFields& fields) {
    const auto edit = key_profile_edit(
        id, {fields.name, fields.provider, clean_base_url(fields.base_url), fields.api_key, fields.model});
    // The lambda holds edit and fields by reference, which works because update_and_reapply runs
    // it before returning.
    return update_and_reapply(db, kPi, edit, [&]() -> Fallible<void> {
        TRY(set_auth_api_key(edit.provider, edit.api_key));
        return write_endpoint_locally(edit.provider, core::trim(fields.base_url), edit.model);
    });
}

Fallible<void> delete_profile(database::Database& db, const std::string& id) {
    // The row is already deleted when this runs, so it answers success whatever the clean-up met.
    return delete_and_clear(db, kPi, id, [](const api_config::ApiProfile& was_active) -> Fallible<void> {
        clean_up_after_delete(was_active.provider);
        return {};
    });
}

Fallible<void> switch_profile(database::Database& db, ssh::SshConnectionPool& pool, const std::optional<std::string>& id,
                              std::string_view workspace_id) {
    if (!id) return set_active_profile(db, workspace_id, kPi, std::nullopt);
    // The id is looked up in this workspace's list of Pi profiles rather than through
    // read_profile, so an id outside that list is reported as not found.
    const auto profiles = TRY_MSG(api_config::list_profiles_for_tool(db, workspace_id, kPi));
    const auto it = std::find_if(profiles.begin(), profiles.end(), [&](const auto& p) { return p.id == *id; });
    if (it == profiles.end()) return std::unexpected(core::say("tool_config.profile_not_found", "未找到档案 {id}", {*id}));
    // The login is opened before any file is written, so one that cannot be decrypted leaves Pi's
    // files as they were.
    const auto login = TRY(saved_login(*it));
    const bool remote = workspace::remote_host_id(workspace_id).has_value();
    // Any workspace id without a remote host is activated under kLocalWorkspace, matching the
    // local files that were written for it.
    return switch_after_files(
        db, kPi, id, remote ? workspace_id : api_config::kLocalWorkspace,
        [&] {
            if (remote) return write_remote(pool, workspace_id, *it, login);
            return write_local(*it, login);
        },
        {kLogTarget, "switch_pi_api_profile", "已写入远端 Pi 凭据与端点"});
}

Fallible<api_config::EnvVars> active_profile_env(database::Database& db) {
    const auto active = TRY(active_local_profile(db, kPi));
    // Having no active profile is a normal state and gives an empty set, not an error.
    if (!active) return api_config::EnvVars{};
    return api_config::provider_base_url_env(active->provider, active->base_url);
}

}  // namespace tarnlex::tool_config::pi
