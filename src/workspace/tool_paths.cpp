#include "workspace/tool_paths.h"

#include <fmt/format.h>

#include "core/child_env.h"
#include "core/home_dir.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace tarnlex::workspace {
namespace {

Fallible<fs::path> user_home() {
    if (auto home = core::home_dir()) return *home;
    return std::unexpected(std::string("无法获取用户主目录"));
}

}  // namespace

Fallible<fs::path> gemini_home() {
    // An empty value would make a relative path and scatter files into our working folder.
    auto value = core::child_env_var("GEMINI_HOME");
    if (value && !value->empty() && !core::first_invalid_utf8(*value)) return fs::path(*value);
    return TRY(user_home()) / ".gemini";
}

Fallible<fs::path> gemini_settings_path() { return TRY(gemini_home()) / "settings.json"; }

Fallible<void> ensure_gemini_home() {
    auto dir = TRY(gemini_home());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("创建 .gemini 目录失败: {}", ec.message()));
    return {};
}

Fallible<fs::path> antigravity_config_dir() { return TRY(user_home()) / ".gemini" / "config"; }

Fallible<fs::path> antigravity_mcp_config_path() { return TRY(antigravity_config_dir()) / "mcp_config.json"; }

Fallible<void> ensure_antigravity_config_dir() {
    auto dir = TRY(antigravity_config_dir());
    std::error_code ec;
    const auto status = fs::status(dir, ec);
    if (fs::exists(status) && !fs::is_directory(status))
        return std::unexpected(fmt::format(
            "Antigravity 配置目录被同名文件占用：{}\n"
            "agy 需要它是**目录**（用于存放 mcp_config.json 与 projects/），但当前是一个文件。请先把该文件备份改名（例如加 .bak 后缀）再重试。\n"
            "注意：agy 自己对这种情况只会报「系统找不到指定的路径」，与实际原因无关。",
            dir.string()));
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("创建 Antigravity 配置目录失败（{}）：{}", dir.string(), ec.message()));
    return {};
}

Fallible<fs::path> antigravity_cli_dir() { return TRY(user_home()) / ".gemini" / "antigravity-cli"; }

Fallible<fs::path> pi_agent_dir() {
    auto value = core::child_env_var("PI_CODING_AGENT_DIR");
    if (value && !core::is_blank(*value) && !core::first_invalid_utf8(*value)) return fs::path(*value);
    return TRY(user_home()) / ".pi" / "agent";
}

}  // namespace tarnlex::workspace
