#pragma once
// The shapes every tool's profile commands share, written once: the stored profile and its saved
// login, the OAuth profile matched to a login and saved over it, and switching, editing and
// deleting with the tool's files first and the activation last, so a failed write leaves the
// previous profile active. Each tool gives only what differs: how its files take a profile, how
// two logins are the same account, and its texts.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api_config/api_profile.h"
#include "api_config/profile_store.h"
#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::tool_config {

// A stored profile by id; "档案不存在: {id}".
Fallible<api_config::ApiProfile> read_profile(database::Database& db, const std::string& id);
// The saved login of an OAuth profile in the clear; "该账号档案缺少登录凭据".
Fallible<std::string> open_saved_login(const api_config::ApiProfile& profile);

// The id of the tool's local OAuth profile whose saved login `same` takes for the same account,
// else none; profiles whose login cannot be opened are passed over.
using SameLogin = std::function<bool(const api_config::ApiProfile& profile, const std::string& saved_login)>;
std::optional<std::string> find_oauth_profile(database::Database& db, std::string_view tool_id, const SameLogin& same);

// Saves a login as a local OAuth profile of the tool: over `match` (name, provider and login
// replaced) or as a new one; answered as stored. The name is trimmed ("账号名称不能为空").
struct OAuthProfileKind {
    std::string_view tool_id;
    std::string_view provider;
    std::string_view reread_after_update;  // the text when the updated row cannot be read back
    std::string_view reread_after_create;
};
Fallible<api_config::ApiProfile> save_oauth_login(database::Database& db, const OAuthProfileKind& kind, std::string_view name,
                                                  std::string_view login, const std::optional<std::string>& match);

// A key profile as the user typed it; base_url already in the tool's own form.
struct KeyProfileText {
    std::string_view name;
    std::string_view provider;
    std::string_view base_url;
    std::string_view api_key;
    std::string_view model;
};
// Inserts a key profile of the tool in the workspace (name, provider, key and model trimmed) and
// answers its id; nothing is activated and no file changes.
Fallible<std::string> insert_key_profile(database::Database& db, std::string_view tool_id, const KeyProfileText& text,
                                         std::string_view workspace_id);
// The edit of a key profile's row, trimmed the same way (no proxy, the key's header chosen
// automatically).
api_config::ProfileEdit key_profile_edit(const std::string& id, const KeyProfileText& text);

// Switches the workspace's active profile of the tool (none: no profile): `write_files` first,
// then the activation. A remote switch is logged under `log_target` as
// "[remote] <command> in <workspace> → <done>".
struct SwitchLog {
    std::string_view log_target;
    std::string_view command;  // "switch_grok_api_profile"
    std::string_view done;     // "已写入远端 Grok 配置"
};
Fallible<void> switch_after_files(database::Database& db, std::string_view tool_id, const std::optional<std::string>& id,
                                  std::string_view workspace_id, const std::function<Fallible<void>()>& write_files,
                                  const SwitchLog& log);
// The same for a profile read by id first (none: no profile), written by `write_here` in a local
// workspace and by `write_on_host` in a remote one.
using ProfileWriter = std::function<Fallible<void>(const std::optional<api_config::ApiProfile>& profile)>;
Fallible<void> switch_to_profile(database::Database& db, std::string_view tool_id, const std::optional<std::string>& id,
                                 std::string_view workspace_id, const ProfileWriter& write_here,
                                 const ProfileWriter& write_on_host, const SwitchLog& log);
// Edits the row; when it is the tool's active local profile, `reapply` writes it to the files again.
Fallible<void> update_and_reapply(database::Database& db, std::string_view tool_id, const api_config::ProfileEdit& edit,
                                  const std::function<Fallible<void>()>& reapply);
// Deletes the row; when it was the tool's active local profile, none is active afterwards and
// `clear` takes the tool's files back from it.
Fallible<void> delete_and_clear(database::Database& db, std::string_view tool_id, const std::string& id,
                                const std::function<Fallible<void>(const api_config::ApiProfile& was_active)>& clear);

}  // namespace tarnlex::tool_config
