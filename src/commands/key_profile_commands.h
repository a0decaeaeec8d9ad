#pragma once
// The profile commands two or more tools declare alike, over each tool's own operations, in
// handler order: the key-profile family of Gemini CLI and OpenCode, and the key-and-login family
// of Grok and Kimi Code.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api_config/api_profile.h"
#include "commands/app_db.h"
#include "core/error.h"
#include "ipc/registrar.h"
#include "tool_config/login_handover.h"
#include "tool_config/profiles.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::commands {

struct KeyProfileOps {
    Fallible<std::vector<api_config::ApiProfile>> (*list)(database::Database&, std::string_view workspace_id);
    Fallible<api_config::ApiProfile> (*create)(database::Database&, const tool_config::ProfileInput&,
                                               std::string_view workspace_id);
    Fallible<void> (*update)(database::Database&, const std::string& id, const tool_config::ProfileInput&);
    Fallible<void> (*remove)(database::Database&, const std::string& id);
    Fallible<void> (*switch_to)(database::Database&, const std::optional<std::string>& id, std::string_view workspace_id);
};

// "list_<tool>_api_profiles", "create_…", "update_…", "delete_…" and "switch_<tool>_api_profile";
// tool is the name part of the commands ("gemini", "opencode").
void register_key_profile_commands(ipc::Registrar& reg, std::string_view tool, KeyProfileOps ops);

// Whether a command runs on the main thread or on the blocking pool.
enum class CommandMode { sync, async };

// Key profiles (name, base URL, key, model) beside OAuth profiles that hold a saved login, with
// the hand-over around the tool's own login.
struct LoginProfileOps {
    using Text = std::string_view;
    using Opt = std::optional<std::string>;
    Fallible<std::vector<api_config::ApiProfile>> (*list)(database::Database&, Text workspace_id);
    Fallible<std::string> (*create)(database::Database&, Text name, Text base_url, Text api_key, Text model,
                                    Text workspace_id);
    Fallible<void> (*update)(database::Database&, const std::string& id, Text name, Text base_url, Text api_key,
                             Text model);
    Fallible<void> (*remove)(database::Database&, const std::string& id);
    Fallible<void> (*switch_to)(database::Database&, ssh::SshConnectionPool&, const Opt& id, Text workspace_id);
    std::function<Fallible<api_config::ApiProfile>(database::Database&, const std::string& name)> import_oauth;
    // Declares "get_<tool>_account_info" (its answer is the tool's own record): declare_account_info<…>.
    void (*account_info)(ipc::Registrar&, std::string name, CommandMode mode);
    Fallible<tool_config::PrepareLogin> (*prepare_login)(database::Database&);
    Fallible<api_config::ApiProfile> (*finalize_login)(database::Database&, const Opt& name);
    Fallible<void> (*abort_login)();
    // The tools run these two kinds on different threads: the update, and the import, account and
    // login commands (prepare, finalize; abort is always sync).
    CommandMode update_mode;
    CommandMode login_mode;
};

// "list_<tool>_api_profiles", "create_…", "update_…", "delete_…", "switch_<tool>_api_profile",
// "import_<tool>_oauth_as_profile", "get_<tool>_account_info", "prepare_<tool>_new_login",
// "finalize_…" and "abort_…"; tool is the name part ("grok", "kimi").
void register_login_profile_commands(ipc::Registrar& reg, std::string_view tool, LoginProfileOps ops);

// The arm a tool runs a command on.
template <class... P, class F>
void declare(ipc::Registrar& reg, CommandMode mode, std::string name, ipc::ParamList<P...> params, F fn,
             std::source_location where = std::source_location::current()) {
    if (mode == CommandMode::sync) reg.sync(std::move(name), std::move(params), std::move(fn), where);
    else reg.async(std::move(name), std::move(params), std::move(fn), where);
}

// An account lookup that may find nothing, answered as the tool's record or null.
template <auto Find>
void declare_account_info(ipc::Registrar& reg, std::string name, CommandMode mode) {
    using namespace ipc::params;
    declare(reg, mode, std::move(name), args(db(), opt_str("profileId")),
            [](database::Database& db, const std::optional<std::string>& id) { return Find(db, id); });
}

}  // namespace tarnlex::commands
