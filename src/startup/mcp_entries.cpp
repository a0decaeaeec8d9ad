#include "startup/mcp_entries.h"

#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/text.h"
#include "startup/env.h"
#include "startup/toml_lines.h"

namespace fs = std::filesystem;

namespace tarnlex::startup {
namespace {

Result<std::string> read_text(const fs::path& p) {
    auto text = core::read_file(p);
    if (!text) return std::unexpected(AppError::io(fmt::format("无法读取 {}", p.string())));
    return std::move(*text);
}

}  // namespace

Result<bool> remove_codex_mcp_entry(const fs::path& config_toml, std::string_view name) {
    auto text = TRY(read_text(config_toml));
    const auto lines = split_lines(text);
    std::vector<std::string> current_table;  // root table
    bool in_entry_table = false;
    bool removed = false;
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        if (auto header = toml_header_path(line)) {
            current_table = *header;
            in_entry_table = header->size() >= 2 && (*header)[0] == "mcp_servers" && (*header)[1] == name;
            if (in_entry_table) {
                removed = true;
                continue;
            }
        } else if (in_entry_table) {
            continue;
        } else if (auto key = toml_assignment_key(line)) {
            std::vector<std::string> full = current_table;
            full.insert(full.end(), key->begin(), key->end());
            if (full.size() >= 2 && full[0] == "mcp_servers" && full[1] == name) {
                removed = true;
                int depth = toml_bracket_balance(line);
                while (depth > 0 && i + 1 < lines.size()) depth += toml_bracket_balance(lines[++i]);
                continue;
            }
        }
        out += line;
        out += '\n';
    }
    if (!removed) return false;
    if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
    if (auto written = core::write_file_atomic(config_toml, out); !written)
        return std::unexpected(AppError::io(written.error()));
    return true;
}

Result<bool> remove_json_mcp_entry(const fs::path& settings_json, std::string_view name) {
    auto text = TRY(read_text(settings_json));
    auto doc = core::parse_json(text);
    if (doc.is_discarded() || !doc.is_object())
        return std::unexpected(AppError::json(fmt::format("{} 不是合法 JSON 对象", settings_json.string())));
    auto it = doc.find("mcpServers");
    if (it == doc.end() || !it->is_object() || !it->contains(name)) return false;
    it->erase(std::string(name));
    auto written = core::write_json_atomic(settings_json, doc);
    if (!written) return std::unexpected(AppError::io(written.error()));
    return true;
}

}  // namespace tarnlex::startup
