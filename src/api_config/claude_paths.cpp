#include "api_config/claude_paths.h"

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "core/child_env.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace tarnlex::api_config {
namespace {

std::optional<std::string> config_dir_variable() {
    auto value = utils::child_env_var("CLAUDE_CONFIG_DIR");
    if (!value || utils::first_invalid_utf8(*value)) return std::nullopt;
    return value;
}

Fallible<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return std::unexpected(std::string("无法获取用户主目录"));
}

}  // namespace

Fallible<fs::path> claude_config_dir() {
    if (auto dir = config_dir_variable()) return fs::path(*dir);
    return TRY(home_dir()) / ".claude";
}

Fallible<fs::path> claude_json_path() {
    if (auto dir = config_dir_variable()) {
        std::error_code ec;
        if (!dir->empty() && fs::exists(*dir, ec)) return fs::path(*dir) / ".claude.json";
    }
    return TRY(home_dir()) / ".claude.json";
}

Fallible<fs::path> claude_credentials_path() { return TRY(claude_config_dir()) / ".credentials.json"; }
Fallible<fs::path> claude_settings_path() { return TRY(claude_config_dir()) / "settings.json"; }

}  // namespace tarnlex::api_config
