/*
 * Resolves where OpenCode's auth.json and opencode.json lie on this machine, the first from the
 * provider module's data folder, the second from the environment or the home folder.
 */
#include "tool_config/opencode/paths.h"

#include "core/child_env.h"
#include "core/home_dir.h"
#include "core/say.h"
#include "core/text.h"
#include "providers/opencode/opencode_provider.h"

namespace fs = std::filesystem;

namespace tarnlex::tool_config::opencode {

Fallible<fs::path> data_dir() {
    return core::as_message(providers::opencode::data_dir());
}

Fallible<fs::path> auth_json_path() { return TRY(data_dir()) / "auth.json"; }

Fallible<fs::path> config_json_path() {
    // An unset, blank or non-UTF-8 value falls through to the home folder. With /x set, the result
    // is /x/opencode/opencode.json.
    if (auto value = core::child_env_var("XDG_CONFIG_HOME"); value && core::is_valid_utf8(*value) && !core::is_blank(*value))
        return fs::path(*value) / "opencode" / "opencode.json";
    if (auto home = core::home_dir()) return *home / ".config" / "opencode" / "opencode.json";
    return std::unexpected(core::say("providers.no_home", "无法获取用户主目录"));
}

Fallible<workspace::FileAddress> auth_address(std::string_view workspace_id) {
    fs::path local;
    if (!workspace::remote_host_id(workspace_id)) local = TRY(auth_json_path());
    return workspace::FileAddress{std::move(local), kRemoteAuthJson, "auth.json"};
}

}  // namespace tarnlex::tool_config::opencode
