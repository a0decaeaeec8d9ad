#include "integration/http_entries.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "database/database.h"
#include "database/settings.h"
#include "integration/client_files.h"
#include "mcp_host/endpoint_state.h"

namespace tarnlex::integration {
namespace {

constexpr std::string_view kLog = "tarnlex_lib::commands::client_integration";

std::vector<std::string> remembered(database::Database& db) {
    std::vector<std::string> out;
    auto stored = database::get_setting(db, db.main(), kHttpEntryFilesSetting);
    if (!stored || !*stored) return out;
    auto doc = core::parse_json(**stored);
    if (!doc.is_array()) return out;
    for (const auto& item : doc)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

void remember(database::Database& db, std::vector<std::string> files) {
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    if (auto saved = database::set_setting(db, db.main(), kHttpEntryFilesSetting, core::dump_json(nlohmann::json(files))); !saved)
        core::log::warn(kLog, "记录 HTTP 接入文件失败: {}", saved.error().display());
}

// The port of a loopback /mcp address as we write it; none for any other address.
std::optional<std::uint16_t> loopback_mcp_port(std::string_view url) {
    for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"}) {
        if (!url.starts_with(prefix) || !url.ends_with("/mcp")) continue;
        const auto digits = url.substr(prefix.size(), url.size() - prefix.size() - 4);
        std::uint16_t port = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (!digits.empty() && ec == std::errc{} && end == digits.data() + digits.size()) return port;
    }
    return std::nullopt;
}

}  // namespace

void note_http_entry_file(database::Database& db, const fs::path& file, bool holds) {
    auto files = remembered(db);
    const auto text = path_text(file.lexically_normal());
    std::erase(files, text);
    if (holds) files.push_back(text);
    remember(db, std::move(files));
}

std::size_t repoint_http_entries(database::Database& db, std::string_view name, std::uint16_t port) {
    const auto files = remembered(db);
    std::vector<std::string> kept;
    std::size_t moved = 0;
    for (const auto& file : files) {
        auto text = core::read_file(file);
        if (!text) continue;  // gone with its folder: forgotten
        const auto doc = core::parse_json(*text);
        const auto* servers = doc.is_object() && doc.contains("mcpServers") ? &doc["mcpServers"] : nullptr;
        if (!servers || !servers->is_object() || !servers->contains(name)) continue;
        auto entry = (*servers)[std::string(name)];
        const auto url = entry.is_object() && entry.contains("url") && entry["url"].is_string() ? entry["url"].get<std::string>() : "";
        const auto named = loopback_mcp_port(url);
        if (!named || entry.value("type", "") != "http") continue;  // the user's own now
        kept.push_back(file);
        if (*named == port) continue;
        entry["url"] = mcp_host::mcp_url_of(port);
        if (auto written = put_json_entry(file, "mcpServers", name, std::move(entry)); !written) {
            core::log::warn(kLog, "HTTP 接入 {} 改指端口 {} 失败: {}", file, port, written.error());
            continue;
        }
        core::log::info(kLog, "MCP 端点换到端口 {}：已把 {} 里的 HTTP 接入从端口 {} 改指过来", port, file, *named);
        ++moved;
    }
    if (kept.size() != files.size()) remember(db, std::move(kept));
    return moved;
}

}  // namespace tarnlex::integration
