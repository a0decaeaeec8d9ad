/*
 * Carries out the create, edit and delete commands for Claude Code profiles on top of the profile
 * store. The database row is written first, and a failure there ends the command. Edit and delete
 * then bring the local Claude settings into line, with the proxy sync as the last step because it
 * works from what the database now holds. A failed sync is logged and the command still succeeds,
 * since the row is already saved.
 */
#include "api_config/profile_commands.h"

#include "api_config/claude_apply.h"
#include "api_config/claude_oauth.h"
#include "api_config/profile_store.h"
#include "core/error.h"
#include "core/log.h"
#include "core/say.h"

namespace tarnlex::api_config {

Result<ApiProfile> create_api_profile(database::Database& db, const CreateProfileInput& in) {
    NewProfile p;
    p.id = TRY(new_profile_id());
    p.name = in.name;
    p.provider = in.provider;
    p.api_key = in.api_key;
    p.base_url = in.base_url;
    p.tool_id = std::string(kClaudeCode);
    p.model = in.model.value_or("");
    p.use_proxy = in.use_proxy.value_or(false);
    p.key_auth_type = normalize_key_auth_type(in.key_auth_type);
    p.auth_type = std::string(kAuthApiKey);
    p.workspace_id = in.workspace_id.value_or(std::string(kLocalWorkspace));
    TRY(insert_profile(db, p));
    // Read back so that the caller also gets the columns insert_profile leaves to the table, such
    // as is_active.
    auto stored = TRY(get_profile(db, p.id));
    if (!stored) return std::unexpected(AppError::custom(core::say("api_config.created_unread", "创建 API 配置后无法查询到记录")));
    return *stored;
}

Result<void> update_api_profile(database::Database& db, const UpdateProfileInput& in, const ProxyServices& proxies) {
    // An edit replaces rather than merges: leaving out the model stores "", and leaving out
    // use_proxy stores false.
    ProfileEdit edit{in.id, in.name, in.provider, in.api_key, in.base_url, in.model.value_or(""), in.use_proxy.value_or(false),
                     normalize_key_auth_type(in.key_auth_type)};
    if (!TRY(update_profile_basic(db, edit)))
        return std::unexpected(AppError::not_found(core::say("api_config.profile_missing", "API 配置 '{id}' 不存在", {in.id})));
    // The input does not carry is_active, the workspace or the login, so the stored row decides
    // whether files must be rewritten.
    auto profile = TRY(get_profile(db, in.id));
    if (!profile || !profile->is_active) return {};
    // Only the local workspace's profile lives in the local Claude files.
    if (profile->workspace_id != kLocalWorkspace) return {};
    if (profile->auth_type == kAuthOAuth) {
        if (profile->oauth_payload) {
            const std::string envelope = TRY(decode_oauth_payload(*profile));
            if (auto applied = apply_oauth_profile(envelope, false); !applied)
                core::log::warn(kCommandsLogTarget, "编辑后重写 OAuth 凭据跳过（不影响编辑本身）: {}", applied.error().display());
        }
    } else {
        // Unlike a failed login rewrite above, a failure here is returned to the caller, although
        // the edited row stays saved.
        TRY(apply_profile_to_claude_settings(&*profile, *proxies.chat_proxy));
    }
    if (auto synced = sync_claude_settings_proxy(db, *proxies.environment); !synced)
        core::log::warn(kCommandsLogTarget, "同步代理到 settings.json 失败（档案已保存）: {}", synced.error().display());
    return {};
}

Result<void> delete_api_profile(database::Database& db, const std::string& id, const ProxyServices& proxies) {
    if (!TRY(delete_profile_row(db, id)))
        return std::unexpected(AppError::not_found(core::say("api_config.profile_missing", "API 配置 '{id}' 不存在", {id})));
    if (auto synced = sync_claude_settings_proxy(db, *proxies.environment); !synced)
        core::log::warn(kCommandsLogTarget, "删除档案后同步代理失败: {}", synced.error().display());
    return {};
}

}  // namespace tarnlex::api_config
