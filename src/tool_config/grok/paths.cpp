/*
 * Each path is one file name joined to the Grok home, so when the home cannot be found, every
 * function here passes that error on through TRY. The two address functions pair the local path
 * with its fixed remote expression, letting one value serve both sides.
 */
#include "tool_config/grok/paths.h"
#include "core/say.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace tarnlex::tool_config::grok {

Fallible<fs::path> auth_json_path() { return TRY(grok_home()) / "auth.json"; }
Fallible<fs::path> adding_new_auth_path() { return TRY(grok_home()) / "auth.json.adding-new"; }
Fallible<fs::path> config_toml_path() { return TRY(grok_home()) / "config.toml"; }
Fallible<fs::path> no_previous_marker_path() { return TRY(grok_home()) / "auth.json.no-previous"; }

// An existing folder is not an error for create_directories, so repeated calls succeed. The
// error_code overload returns a failure as a value where the other would throw.
Fallible<void> ensure_grok_home() {
    const auto home = TRY(grok_home());
    std::error_code ec;
    fs::create_directories(home, ec);
    if (ec) return std::unexpected(core::say("workspace.folder_uncreated", "创建 {folder} 目录失败: {reason}", {".grok", ec.message()}));
    return {};
}

Fallible<workspace::FileAddress> auth_json_address() {
    return workspace::FileAddress{TRY(auth_json_path()), kRemoteAuthJson, "auth.json"};
}

Fallible<workspace::FileAddress> config_toml_address() {
    return workspace::FileAddress{TRY(config_toml_path()), kRemoteConfigToml, "config.toml"};
}

}  // namespace tarnlex::tool_config::grok
