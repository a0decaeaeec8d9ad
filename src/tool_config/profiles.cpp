/*
 * Keeps the profiles of the agent tools as database rows and turns storage errors into message
 * text; nothing here writes a tool's own files. The key-profile functions share one body per
 * operation: a family's tool id picks or marks the rows, its display name goes into the messages.
 * A new profile is inserted and read back. An edit hands the row back only when it is active and
 * not remote, which tells the caller to apply it.
 */
#include "tool_config/profiles.h"

#include <ctime>
#include <fmt/format.h>

#include "api_config/api_profile_fields.h"
#include "api_config/profile_store.h"
#include "core/error.h"
#include "core/local_time.h"
#include "core/record_copy.h"
#include "core/say.h"
#include "database/settings.h"
#include "workspace/remote_path.h"

namespace tarnlex::tool_config {

std::string managed_block_open(std::string_view tool) {
    return fmt::format("# >>> Tarnlex 托管区（{} 档案）—— 由 Tarnlex 自动生成，请勿手改 >>>", tool);
}

Fallible<void> set_active_profile(database::Database& db, std::string_view workspace_id, std::string_view tool_id,
                                  const std::optional<std::string>& profile_id) {
    return core::as_message(api_config::set_active_profile(db, workspace_id, tool_id, profile_id));
}

Fallible<void> activate_local_profile(database::Database& db, std::string_view tool_id,
                                      const std::optional<std::string>& profile_id) {
    return set_active_profile(db, api_config::kLocalWorkspace, tool_id, profile_id);
}

Fallible<std::optional<api_config::ApiProfile>> active_local_profile(database::Database& db, std::string_view tool_id) {
    return core::as_message(api_config::active_profile_for_tool(db, tool_id, api_config::kLocalWorkspace));
}

// An empty result means the action may go on; the text is a plain value, not a Fallible error.
std::optional<std::string> remote_refusal(std::string_view workspace_id, std::string_view action) {
    if (!workspace::remote_host_id(workspace_id)) return std::nullopt;
    return core::say("tool_config.remote_refused",
                     "远程工作区暂不支持{action}：agy 的登录凭据存在各自机器的系统 keyring 里，且它不认任何环境变量来指定凭据，"
                     "无法从本机代为切换。请直接在该远程机器上用 agy 登录。",
                     {action});
}

Fallible<std::vector<api_config::ApiProfile>> list_key_profiles(database::Database& db, KeyProfileFamily family,
                                                                std::string_view workspace_id) {
    return core::as_message(api_config::list_profiles_for_tool(db, workspace_id, family.tool_id));
}

Fallible<api_config::ApiProfile> create_key_profile(database::Database& db, KeyProfileFamily family,
                                                    const ProfileInput& input, std::string_view workspace_id) {
    // The copy comes first, so the id, tool and workspace set below stand whatever the input held.
    auto row = core::copy_record<api_config::NewProfile>(input);
    row.id = TRY_MSG(api_config::new_profile_id());
    row.tool_id = family.tool_id;
    row.workspace_id = std::string(workspace_id);
    TRY_MSG(api_config::insert_profile(db, row));
    // The insert has already succeeded, so an error from this read does not mean that no row was
    // stored.
    auto saved = TRY_MSG(api_config::get_profile(db, row.id));
    if (!saved) return std::unexpected(core::say("tool_config.created_unread", "创建 {tool} 配置后无法查询到记录", {family.display}));
    return *saved;
}

Fallible<std::optional<api_config::ApiProfile>> update_key_profile(database::Database& db, KeyProfileFamily family,
                                                                   const std::string& id, const ProfileInput& input) {
    auto edit = core::copy_record<api_config::ProfileEdit>(input);
    edit.id = id;
    // The row is chosen by id; family only names the tool in the message.
    if (!TRY_MSG(api_config::update_profile_basic(db, edit)))
        return std::unexpected(core::say("tool_config.profile_missing", "{tool} 配置 '{id}' 不存在", {family.display, id}));
    auto saved = TRY_MSG(api_config::get_profile(db, id));
    // Empty is a success with nothing to apply: the row vanished before this read, is inactive, or
    // belongs to a remote workspace.
    if (!saved || !saved->is_active || workspace::remote_host_id(saved->workspace_id))
        return std::optional<api_config::ApiProfile>();
    return saved;
}

Fallible<void> delete_key_profile(database::Database& db, KeyProfileFamily family, const std::string& id) {
    if (!TRY_MSG(api_config::delete_profile_row(db, id)))
        return std::unexpected(core::say("tool_config.profile_missing", "{tool} 配置 '{id}' 不存在", {family.display, id}));
    return {};
}

std::string short_local_time() {
    // Without year or seconds, two calls in the same minute give the same text, such as "03-07
    // 09:05".
    return core::local_now_text("%m-%d %H:%M");
}

}  // namespace tarnlex::tool_config
