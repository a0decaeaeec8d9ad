#include "tool_config/profiles.h"

#include <ctime>
#include <fmt/format.h>

#include "api_config/claude_files.h"
#include "api_config/profile_store.h"
#include "core/log.h"
#include "database/settings.h"
#include "proxies/network_proxy.h"

namespace fs = std::filesystem;

namespace tarnlex::tool_config {

std::string managed_block_open(std::string_view tool) {
    return fmt::format("# >>> Tarnlex 托管区（{} 档案）—— 由 Tarnlex 自动生成，请勿手改 >>>", tool);
}

Fallible<void> set_active_profile(database::Database& db, std::string_view workspace_id, std::string_view tool_id,
                                  const std::optional<std::string>& profile_id) {
    auto done = api_config::set_active_profile(db, workspace_id, tool_id, profile_id);
    if (!done) return std::unexpected(done.error().display());
    return {};
}

Fallible<void> activate_local_profile(database::Database& db, std::string_view tool_id,
                                      const std::optional<std::string>& profile_id) {
    return set_active_profile(db, api_config::kLocalWorkspace, tool_id, profile_id);
}

Fallible<std::optional<api_config::ApiProfile>> active_local_profile(database::Database& db, std::string_view tool_id) {
    auto found = api_config::active_profile_for_tool(db, tool_id, api_config::kLocalWorkspace);
    if (!found) return std::unexpected(found.error().display());
    return std::move(*found);
}

std::optional<std::string> remote_refusal(std::string_view workspace_id, std::string_view action) {
    if (!workspace_id.starts_with("remote:")) return std::nullopt;
    return fmt::format("远程工作区暂不支持{}：agy 的登录凭据存在各自机器的系统 keyring 里，且它不认任何环境变量来指定凭据，"
                       "无法从本机代为切换。请直接在该远程机器上用 agy 登录。",
                       action);
}

nlohmann::ordered_json to_json(const PrepareLogin& result) {
    return {{"silentImported", result.silent_imported}, {"hadPrevious", result.had_previous}};
}

nlohmann::ordered_json profiles_json(const std::vector<api_config::ApiProfile>& profiles) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& p : profiles) out.push_back(api_config::to_json(p));
    return out;
}

void retire_backup(const fs::path& backup, bool held) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(backup, ec))) return;
    if (held) {
        fs::remove_all(backup, ec);
        return;
    }
    fs::path archive = backup;
    archive += "." + api_config::backup_stamp();
    fs::rename(backup, archive, ec);
    if (ec) {
        core::log::warn("tarnlex_lib::services::tool_config", "保留未保存的登录备份失败 {}: {}", backup.string(), ec.message());
        return;
    }
    core::log::info("tarnlex_lib::services::tool_config", "登录备份未被任何档案保存，已保留为 {}", archive.string());
}

std::optional<http::Proxy> outbound_proxy(database::Database& db, std::string_view tool_id) {
    const auto settings = database::all_settings_or_empty(database::get_all_settings(db, db.main()));
    if (!proxies::proxy_enabled_for(settings, tool_id)) return std::nullopt;
    const auto p = proxies::read_proxy_settings(settings);
    return http::Proxy{fmt::format("http://{}:{}", p.host, p.port), p.username, p.password};
}

std::string short_local_time() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%m-%d %H:%M", &local);
    return text;
}

}  // namespace tarnlex::tool_config
