/*
 * Carries out profile changes for Grok by handing the shared profile helpers the Grok-specific
 * file writers. A switch goes through switch_to_profile, which gets one writer for this machine
 * and one for a host. Both choose by profile: none clears the managed block, an OAuth profile
 * installs its saved login, and a key profile renders the block. Update and delete pass only local
 * callbacks.
 */
#include "tool_config/grok/switching.h"

#include <fmt/format.h>

#include "api_config/profile_store.h"
#include "core/error.h"
#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "http/probe_text.h"
#include "proxies/network_proxy.h"
#include "secrets/local_crypto.h"
#include "tool_config/grok/auth.h"
#include "tool_config/grok/config_file.h"
#include "tool_config/grok/config_text.h"
#include "tool_config/grok/paths.h"
#include "tool_config/profile_switch.h"
#include "tool_config/profiles.h"
#include "workspace/remote_path.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::tool_config::grok {
namespace {

constexpr std::string_view kGrokCommandsLogTarget = "tarnlex_lib::commands::grok_config";

// The OAuth case must come before the key case, since the last line assumes a base URL and key.
// open_saved_login runs first, so a login that cannot be opened returns its error before any file
// is changed.
Fallible<void> write_grok_local(database::Database& db, const std::optional<api_config::ApiProfile>& profile) {
    if (!profile) return clear_managed_block();
    if (profile->auth_type == api_config::kAuthOAuth) return apply_oauth_profile_local(TRY(open_saved_login(*profile)));
    return apply_api_profile_local(profile->base_url, profile->api_key, {profile->model}, proxies::outbound_proxy(db, kGrok));
}

Fallible<void> write_grok_remote(database::Database& db, ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                 const std::optional<api_config::ApiProfile>& profile) {
    const auto host = workspace::remote_host_id(workspace_id).value_or("");
    if (!profile) return clear_managed_block_in_workspace(pool, workspace_id);
    if (profile->auth_type == api_config::kAuthOAuth) {
        const auto login = TRY(open_saved_login(*profile));
        // Parsed before the first write, so a damaged login leaves both files on the host as they
        // were.
        if (!parse_auth(login)) return std::unexpected(core::say("tool_config.login_damaged", "该档案里的登录凭据已损坏或为空，无法切换"));
        // The block goes first: if clearing it fails, auth.json is still untouched. If the later
        // write fails, the block is already gone, and the returned error reports the switch as
        // failed.
        TRY(clear_managed_block_in_workspace(pool, workspace_id));
        TRY(workspace::write_text(pool, workspace_id, TRY(auth_json_address()), login));
        workspace::remote_chmod(pool, host, kRemoteAuthJson, "600");
        return {};
    }
    // The endpoint check and the model lookup both come before the remote file is read, so a
    // rejected endpoint changes nothing there. The lookup uses this machine's outbound proxy
    // setting.
    const auto base = TRY(validate_endpoint(profile->base_url, profile->api_key));
    const auto models = fetch_models(base, profile->api_key, {profile->model}, proxies::outbound_proxy(db, kGrok));
    const auto file = TRY(config_toml_address());
    // A read error returns here. Going on with empty text would replace the user's other settings
    // with the block alone.
    const auto text = TRY(workspace::read_text_or_empty(pool, workspace_id, file));
    TRY(workspace::write_text(pool, workspace_id, file, render_profile_block(text, base, profile->api_key, models)));
    // The file now holds the key.
    workspace::remote_chmod(pool, host, kRemoteConfigToml, "600");
    return {};
}

}  // namespace

Fallible<std::vector<api_config::ApiProfile>> list_profiles(database::Database& db, std::string_view workspace_id) {
    return core::as_message(api_config::list_profiles_for_tool(db, workspace_id, kGrok));
}

Fallible<std::string> create_profile(database::Database& db, std::string_view name, std::string_view base_url,
                                     std::string_view api_key, std::string_view model, std::string_view workspace_id) {
    // The base is normalized before it is stored, so later switches start from the same form that
    // update_profile saves.
    return insert_key_profile(db, kGrok, {name, kKeyProvider, http::normalize_base(base_url), api_key, model},
                              workspace_id);
}

Fallible<void> update_profile(database::Database& db, const std::string& id, std::string_view name,
                              std::string_view base_url, std::string_view api_key, std::string_view model) {
    // Built once and used for both the stored row and the re-applied block, so the two cannot
    // differ in base, key or model.
    const auto edit = key_profile_edit(id, {name, kKeyProvider, http::normalize_base(base_url), api_key, model});
    return update_and_reapply(db, kGrok, edit, [&] {
        return apply_api_profile_local(edit.base_url, edit.api_key, {edit.model}, proxies::outbound_proxy(db, kGrok));
    });
}

Fallible<void> delete_profile(database::Database& db, const std::string& id) {
    // The callback ignores the deleted profile because removing the block needs nothing from it.
    return delete_and_clear(db, kGrok, id, [](const api_config::ApiProfile&) { return clear_managed_block(); });
}

Fallible<void> switch_profile(database::Database& db, ssh::SshConnectionPool& pool, const std::optional<std::string>& id,
                              std::string_view workspace_id) {
    return switch_to_profile(
        db, kGrok, id, workspace_id, [&](const auto& profile) { return write_grok_local(db, profile); },
        [&](const auto& profile) { return write_grok_remote(db, pool, workspace_id, profile); },
        {kGrokCommandsLogTarget, "switch_grok_api_profile", "已写入远端 Grok 配置"});
}

}  // namespace tarnlex::tool_config::grok
