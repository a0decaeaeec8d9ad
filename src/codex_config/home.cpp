/*
 * Joins the two file names onto the Codex home, which is resolved again on every call, and pairs
 * the local path with its remote counterpart and a label so that one address serves both sides. An
 * error in resolving the home is returned before a path is built or a folder created.
 */
#include "codex_config/home.h"
#include "core/say.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace tarnlex::codex_config {

Fallible<fs::path> config_toml_path() { return TRY(codex_home()) / "config.toml"; }

Fallible<fs::path> auth_json_path() { return TRY(codex_home()) / "auth.json"; }

Fallible<void> ensure_codex_home() {
    const auto home = TRY(codex_home());
    if (home.empty()) return {};  // an empty CODEX_HOME: the working folder
    std::error_code ec;
    fs::create_directories(home, ec);
    if (ec) return std::unexpected(core::say("workspace.folder_uncreated", "创建 {folder} 目录失败: {reason}", {".codex", ec.message()}));
    return {};
}

Fallible<workspace::FileAddress> config_file() {
    return workspace::FileAddress{TRY(config_toml_path()), workspace::remote_tool_path<core::kCodexTool, "/config.toml">(),
                                  "config.toml"};
}

Fallible<workspace::FileAddress> auth_file() {
    return workspace::FileAddress{TRY(auth_json_path()), workspace::remote_tool_path<core::kCodexTool, "/auth.json">(),
                                  "auth.json"};
}

}  // namespace tarnlex::codex_config
