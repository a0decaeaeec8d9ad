// Kimi Code's configuration, profile, login and account commands: thin declarations over
// tool_config::kimi_code.
#include "commands/groups.h"
#include "commands/reply_records.h"
#include "commands/key_profile_commands.h"
#include "commands/raw_config_commands.h"
#include "commands/raw_text_check.h"
#include "ipc/registrar.h"
#include "tool_config/kimi_code/account.h"
#include "tool_config/kimi_code/config_file.h"
#include "tool_config/kimi_code/logins.h"
#include "tool_config/kimi_code/paths.h"
#include "tool_config/kimi_code/switching.h"

namespace tarnlex::commands {

void register_kimi_config_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    namespace kimi = tool_config::kimi_code;

    // The raw config commands get three things from Kimi: where its file is, the check for its
    // text, and the file name.
    register_raw_config_commands(reg, "kimi", {kimi::config_toml_address, check_toml_text, "config.toml"});
    reg.sync("get_kimi_auth_status", args(), [] { return kimi::auth_status(); });
    reg.sync("set_kimi_default_model", args(str("alias")),
             [](const std::string& alias) { return kimi::set_default_model(alias); });
    // The table is filled by position, so the order must match the fields of LoginProfileOps. The
    // last two values are update_mode and then login_mode: update_kimi_api_profile runs sync,
    // while import, prepare and finalize run async. Swapping the two would still compile and move
    // each command to the other arm.
    register_login_profile_commands(
        reg, "kimi",
        {kimi::list_profiles, kimi::create_profile, kimi::update_profile, kimi::delete_profile, kimi::switch_profile,
         kimi::import_oauth_as_profile, declare_account_info<kimi::account_info>, kimi::prepare_new_login,
         kimi::finalize_new_login, kimi::abort_new_login, CommandMode::sync, CommandMode::async});
}

}  // namespace tarnlex::commands
