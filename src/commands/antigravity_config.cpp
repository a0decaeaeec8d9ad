// Antigravity's configuration, account and login commands: thin declarations over
// tool_config::antigravity. Each account command opens the Secret Service when it runs.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/key_profile_commands.h"
#include "commands/raw_config_commands.h"
#include "commands/raw_text_check.h"
#include "commands/reply_records.h"
#include "ipc/registrar.h"
#include "tool_config/antigravity/files.h"
#include "tool_config/antigravity/keyring.h"
#include "tool_config/antigravity/logins.h"
#include "tool_config/antigravity/switching.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::commands {

// Binds the Antigravity command names to captureless lambdas that forward to agy, with args(...)
// naming the parameters in the order the lambda takes them. Commands that touch the stored login
// open a Keyring of their own inside the call, so no handle is shared between calls, while listing
// and updating profiles work on the database alone. Where a workspace id is accepted it passes
// through workspace_or_local first, so agy never sees an absent one. A new login is spread over
// prepare, finalize and abort, and nothing here carries state from one to the next.
void register_antigravity_config_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using startup::AppState;
    using workspace::workspace_or_local;
    using Opt = std::optional<std::string>;
    namespace agy = tool_config::antigravity;
    using agy::Keyring;

    // The settings file gets its raw commands from the shared helper, set up with an address, a
    // text check and a file name. The MCP file has its own pair of commands below but uses the
    // same check, so a change to that check reaches both files.
    register_raw_config_commands(reg, "antigravity", {agy::settings_address, check_json_object_text, "settings.json"});
    reg.sync("read_antigravity_mcp_config", args(), [] { return agy::read_mcp_config_text(); });
    reg.sync("write_antigravity_mcp_config", args(str("content")),
             [](const std::string& content) -> Fallible<void> {
                 // The check has to come before the write: TRY leaves the lambda with the check's
                 // error, so rejected text never reaches write_mcp_config_text.
                 TRY(check_json_object_text(content, "mcp_config.json"));
                 return agy::write_mcp_config_text(content);
             });
    reg.sync("get_antigravity_auth_status", args(), [] {
        auto keyring = Keyring::open();
        return agy::auth_status(keyring);
    });
    reg.sync("list_antigravity_api_profiles", args(db(), opt_str("workspaceId")),
             [](database::Database& db, const Opt& ws) { return agy::list_profiles(db, workspace_or_local(ws)); });
    reg.async("import_antigravity_oauth_as_profile", args(db(), str("name"), opt_str("workspaceId")),
              [](database::Database& db, const std::string& name, const Opt& ws) {
                  auto keyring = Keyring::open();
                  return agy::import_oauth_as_profile(db, keyring, name, workspace_or_local(ws));
              });
    reg.sync("switch_antigravity_api_profile", args(db(), opt_str("id"), opt_str("workspaceId")),
             [](database::Database& db, const Opt& id, const Opt& ws) -> Fallible<void> {
                 // The id is optional here and goes on as it came, so agy::switch_profile must
                 // handle a call that names no profile; delete below requires an id.
                 auto keyring = Keyring::open();
                 return agy::switch_profile(db, keyring, id, workspace_or_local(ws));
             });
    reg.sync("delete_antigravity_api_profile", args(db(), str("id"), opt_str("workspaceId")),
             [](database::Database& db, const std::string& id, const Opt& ws) -> Fallible<void> {
                 auto keyring = Keyring::open();
                 return agy::delete_profile(db, keyring, id, workspace_or_local(ws));
             });
    reg.sync("update_antigravity_api_profile",
             args(db(), str("id"), str("name"), boolean("useProxy")),
             [](database::Database& db, const std::string& id, const std::string& name, bool use_proxy) -> Fallible<void> {
                 // No keyring is opened, so the name and the proxy flag can be changed even when
                 // the Secret Service cannot be reached.
                 return agy::update_profile(db, id, name, use_proxy);
             });
    reg.async("prepare_antigravity_new_login", args(db(), opt_str("workspaceId")),
              [](database::Database& db, const Opt& ws) {
                  auto keyring = Keyring::open();
                  return agy::prepare_new_login(db, keyring, workspace_or_local(ws));
              });
    reg.async("finalize_antigravity_new_login", args(db(), opt_str("name"), opt_str("workspaceId")),
              [](database::Database& db, const Opt& name, const Opt& ws) {
                  auto keyring = Keyring::open();
                  return agy::finalize_new_login(db, keyring, name, workspace_or_local(ws));
              });
    reg.sync("abort_antigravity_new_login", args(), [] {
        auto keyring = Keyring::open();
        return agy::abort_new_login(keyring);
    });
    reg.sync("get_antigravity_account_info", args(db(), opt_str("profileId")),
             [](database::Database& db, const Opt& profile_id) -> Fallible<std::optional<agy::AccountInfo>> {
                 auto keyring = Keyring::open();
                 auto info = TRY(agy::account_info(db, keyring, profile_id));
                 // TRY has already returned real errors, so an empty optional at this point means
                 // that nothing was found. It is answered as a successful empty value, which lets
                 // the caller tell "no account" from "lookup failed".
                 if (!info) return std::nullopt;
                 return agy::account_info_of(*info);
             });
}

}  // namespace tarnlex::commands
