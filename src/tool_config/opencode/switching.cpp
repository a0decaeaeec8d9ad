/*
 * Turns a choice of OpenCode profile into file contents and an activation record. Listing,
 * creating, updating and deleting go through the shared key-profile functions with
 * kOpenCodeFamily, while apply_profile carries a profile into auth.json or opencode.json for both
 * update_profile and switch_profile. A failed write returns at once, so the steps after it do not
 * run.
 */
#include "tool_config/opencode/switching.h"

#include "api_config/profile_store.h"
#include "core/error.h"
#include "core/log.h"
#include "tool_config/opencode/auth_file.h"
#include "tool_config/opencode/gateway.h"
#include "workspace/remote_path.h"

namespace tarnlex::tool_config::opencode {
namespace {

constexpr KeyProfileFamily kOpenCodeFamily{kOpenCode, "OpenCode"};

}  // namespace

Fallible<void> apply_profile(const api_config::ApiProfile& profile, ApplyReason reason) {
    if (profile.provider == kCustomProvider) {
        // The new gateway is written before the others go, so a failed upsert leaves the old ones
        // in place. The slug of the profile id names the one to spare.
        TRY(upsert_custom_gateway(profile.id, profile.name, profile.base_url, profile.model));
        return remove_managed_providers(slugify(profile.id));
    }
    if (profile.provider == kClaudeReuseProvider) {
        if (reason == ApplyReason::Update) return {};
        return remove_managed_providers(std::nullopt);
    }
    // auth.json comes first: if it cannot be written, the managed gateways stay.
    TRY(write_auth_entry({profile.provider, profile.api_key, profile.base_url, profile.model}));
    return remove_managed_providers(std::nullopt);
}

Fallible<std::vector<api_config::ApiProfile>> list_profiles(database::Database& db, std::string_view workspace_id) {
    return list_key_profiles(db, kOpenCodeFamily, workspace_id);
}

Fallible<api_config::ApiProfile> create_profile(database::Database& db, const ProfileInput& input,
                                                std::string_view workspace_id) {
    return create_key_profile(db, kOpenCodeFamily, input, workspace_id);
}

Fallible<void> update_profile(database::Database& db, const std::string& id, const ProfileInput& input) {
    const auto saved = TRY(update_key_profile(db, kOpenCodeFamily, id, input));
    // An empty result is success with nothing to re-apply.
    if (!saved) return {};
    return apply_profile(*saved, ApplyReason::Update);
}

Fallible<void> delete_profile(database::Database& db, const std::string& id) {
    return delete_key_profile(db, kOpenCodeFamily, id);
}

Fallible<void> switch_profile(database::Database& db, const std::optional<std::string>& id, std::string_view workspace_id) {
    // This branch returns before any local file is touched, since those files belong to this
    // machine.
    if (workspace::remote_host_id(workspace_id)) {
        TRY(set_active_profile(db, workspace_id, kOpenCode, id));
        core::log::info("tarnlex_lib::commands::opencode_config", "[remote] switch_opencode_api_profile in {} → 仅更新 DB",
                        workspace_id);
        return {};
    }
    // Files first, activation last: a file that cannot be written leaves the previous profile active.
    if (!id) {
        TRY(clear_auth_entry());
        TRY(remove_managed_providers(std::nullopt));
    } else if (const auto profile = TRY_MSG(api_config::get_profile(db, *id))) {
        TRY(apply_profile(*profile, ApplyReason::Switch));
    }
    return set_active_profile(db, workspace_id, kOpenCode, id);
}

}  // namespace tarnlex::tool_config::opencode
