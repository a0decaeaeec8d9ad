/*
 * Resolves the folder and files where Claude Code keeps its state, CLAUDE_CONFIG_DIR first and the
 * home folder as fallback, so a missing home folder fails a call just when the variable gives no
 * usable answer.
 */
#include "api_config/claude_paths.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

#include "core/child_env.h"
#include "core/home_dir.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace tarnlex::api_config {
namespace {

std::optional<std::string> config_dir_variable() {
    auto value = core::child_env_var("CLAUDE_CONFIG_DIR");
    // Invalid UTF-8 counts as unset, so the callers fall back to the home folder.
    if (!value || core::first_invalid_utf8(*value)) return std::nullopt;
    return value;
}

Fallible<fs::path> home_dir() {
    if (auto home = core::home_dir()) return *home;
    return std::unexpected(std::string("无法获取用户主目录"));
}

}  // namespace

Fallible<fs::path> claude_config_dir() {
    if (auto dir = config_dir_variable()) return fs::path(*dir);
    return TRY(home_dir()) / ".claude";
}

Fallible<fs::path> claude_json_path() {
    if (auto dir = config_dir_variable()) {
        // With the error code, a lookup that fails reads as absent instead of throwing.
        std::error_code ec;
        if (!dir->empty() && fs::exists(*dir, ec)) return fs::path(*dir) / ".claude.json";
    }
    return TRY(home_dir()) / ".claude.json";
}

Fallible<fs::path> claude_credentials_path() { return TRY(claude_config_dir()) / ".credentials.json"; }
Fallible<fs::path> claude_settings_path() { return TRY(claude_config_dir()) / "settings.json"; }

}  // namespace tarnlex::api_config
