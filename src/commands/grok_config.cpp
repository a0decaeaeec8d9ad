// Grok's configuration, quota, profile, login and account commands: thin declarations over
// tool_config::grok.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/reply_records.h"
#include "commands/key_profile_commands.h"
#include "commands/raw_config_commands.h"
#include "commands/raw_text_check.h"
#include "ipc/registrar.h"
#include "tool_config/grok/config_file.h"
#include "tool_config/grok/logins.h"
#include "tool_config/grok/paths.h"
#include "tool_config/grok/quota.h"
#include "tool_config/grok/switching.h"

namespace tarnlex::commands {

// Binds Grok's functions to command names, mostly through two shared helpers that take a table of
// functions: one for the raw config.toml text, one for profiles, logins and the account. Only the
// sign-in status and the quota are registered directly, and the quota is the one with logic of its
// own.
void register_grok_config_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using nlohmann::ordered_json;
    using startup::AppState;
    namespace grok = tool_config::grok;

    register_raw_config_commands(reg, "grok", {grok::config_toml_address, check_toml_text, "config.toml"});
    reg.sync("get_grok_auth_status", args(), [] { return grok::auth_status(); });
    // A quota that could not be fetched is an error, while a successful fetch with nothing to show
    // answers null, so the page can tell the two apart. Both branches of the choice must be
    // ordered_json, which is why null is built explicitly.
    reg.async("get_grok_quota", args(db()), [](database::Database& db) -> Fallible<ordered_json> {
        auto quota = TRY(grok::fetch_quota(db));
        return quota ? quotas::to_json(*quota) : ordered_json(nullptr);
    });
    // The table is filled by position, so two functions of the same signature could be swapped
    // without a compile error.
    register_login_profile_commands(
        reg, "grok",
        {grok::list_profiles, grok::create_profile, grok::update_profile, grok::delete_profile, grok::switch_profile,
         grok::import_oauth_as_profile, declare_account_info<grok::account_info>, grok::prepare_new_login,
         grok::finalize_new_login, grok::abort_new_login, CommandMode::async, CommandMode::sync});
}

}  // namespace tarnlex::commands
