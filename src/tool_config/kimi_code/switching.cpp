/*
 * Stores Kimi profiles and puts the chosen one into effect, locally or on a host. switch_profile
 * hands two writers to the shared switch code, and each handles the same three cases: no profile
 * removes the managed block, a key profile writes one, and an OAuth profile restores the saved
 * login. Locally the config edits sit behind helpers that work on the file; for a remote workspace
 * the text is read, changed with the config_text functions and written back here.
 */
#include "tool_config/kimi_code/switching.h"

#include <fmt/format.h>

#include "api_config/profile_store.h"
#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "secrets/local_crypto.h"
#include "tool_config/kimi_code/config_file.h"
#include "tool_config/kimi_code/config_text.h"
#include "tool_config/kimi_code/credentials.h"
#include "tool_config/profile_switch.h"
#include "tool_config/profiles.h"
#include "workspace/remote_path.h"

namespace tarnlex::tool_config::kimi_code {
namespace {

constexpr std::string_view kKimiCommandsLogTarget = "tarnlex_lib::commands::kimi_config";
// The provider every Kimi Code key profile names.
constexpr std::string_view kKeyProvider = "kimi";

// Whitespace goes first, because a trailing space would hide the slash: "host/v1/ " becomes
// host/v1.
std::string trimmed_base(std::string_view base_url) {
    return std::string(core::trim_trailing_slashes(core::trim(base_url)));
}

Fallible<void> write_local(const std::optional<api_config::ApiProfile>& profile) {
    if (!profile) return clear_managed_block();
    if (profile->auth_type != api_config::kAuthOAuth)
        return apply_profile_block(profile->base_url, profile->api_key, profile->model);
    // The saved login is opened before the restore begins, so a failure to open it leaves files
    // and config as they were.
    return restore_credentials_snapshot(TRY(open_saved_login(*profile)));
}

Fallible<void> write_remote(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                            const std::optional<api_config::ApiProfile>& profile) {
    // An id that names no host gives an empty string; the value is used just in the OAuth case.
    const auto host = workspace::remote_host_id(workspace_id).value_or("");
    if (!profile) {
        const auto text = TRY(read_config_in_workspace(pool, workspace_id));
        // An empty config has no block to remove, and returning here avoids writing a file for
        // nothing.
        if (text.empty()) return {};
        return write_config_in_workspace(pool, workspace_id, strip_and_restore_default(text));
    }
    if (profile->auth_type != api_config::kAuthOAuth) {
        // Reads the current text first, since the new block is built around the user's own lines
        // and the default remembered in an earlier block.
        const auto text = TRY(read_config_in_workspace(pool, workspace_id));
        return write_config_in_workspace(pool, workspace_id,
                                         render_profile_block(text, profile->base_url, profile->api_key, profile->model),
                                         true);
    }
    // The credentials go first: if they cannot be restored, the remote config keeps its block and
    // its default.
    TRY(restore_credentials_on_host(pool, host, TRY(open_saved_login(*profile))));
    const auto read = TRY(read_config_in_workspace(pool, workspace_id));
    // Takes out the key profile's block so that its default no longer points away from the
    // restored login. The default remembered in the block, if there was one, comes back here.
    auto text = read.empty() ? read : strip_and_restore_default(read);
    // Applies when no default is left after the strip but the file has model tables to choose
    // from; otherwise the text stays as it is.
    if (auto fixed = fix_default_model_text(text)) {
        text = std::move(fixed->first);
        core::log::info(kKimiCommandsLogTarget, "[remote] 已自动补写远端 Kimi default_model = {}", fixed->second);
    }
    // Compares with the text as first read, so an unchanged config is not written again.
    if (text == read) return {};
    return write_config_in_workspace(pool, workspace_id, text);
}

}  // namespace

Fallible<std::vector<api_config::ApiProfile>> list_profiles(database::Database& db, std::string_view workspace_id) {
    return core::as_message(api_config::list_profiles_for_tool(db, workspace_id, kKimiCode));
}

Fallible<std::string> create_profile(database::Database& db, std::string_view name, std::string_view base_url,
                                     std::string_view api_key, std::string_view model, std::string_view workspace_id) {
    return insert_key_profile(db, kKimiCode, {name, kKeyProvider, trimmed_base(base_url), api_key, model}, workspace_id);
}

// The edit for the database and the callback that rewrites the local block are passed on together.
// The callback refers to this function's arguments, so it must run before the call returns.
Fallible<void> update_profile(database::Database& db, const std::string& id, std::string_view name,
                              std::string_view base_url, std::string_view api_key, std::string_view model) {
    return update_and_reapply(db, kKimiCode, key_profile_edit(id, {name, kKeyProvider, trimmed_base(base_url), api_key, model}),
                              [&] { return apply_profile_block(core::trim(base_url), core::trim(api_key), core::trim(model)); });
}

// The callback ignores the profile it is given: clearing the managed block needs no details of it.
Fallible<void> delete_profile(database::Database& db, const std::string& id) {
    return delete_and_clear(db, kKimiCode, id, [](const api_config::ApiProfile&) { return clear_managed_block(); });
}

// write_local fits the expected callback as it is, while write_remote needs the pool and workspace
// id, which the lambda adds by reference for the length of this call.
Fallible<void> switch_profile(database::Database& db, ssh::SshConnectionPool& pool, const std::optional<std::string>& id,
                              std::string_view workspace_id) {
    return switch_to_profile(
        db, kKimiCode, id, workspace_id, write_local,
        [&](const auto& profile) { return write_remote(pool, workspace_id, profile); },
        {kKimiCommandsLogTarget, "switch_kimi_api_profile", "已写入远端 Kimi 配置"});
}

}  // namespace tarnlex::tool_config::kimi_code
