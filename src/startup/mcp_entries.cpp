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

namespace fs = std::filesystem;

namespace tarnlex::startup {
namespace {

Result<std::string> read_text(const fs::path& p) {
    auto text = core::read_file(p);
    if (!text) return std::unexpected(AppError::io(fmt::format("无法读取 {}", p.string())));
    return std::move(*text);
}

// The dotted key path of a TOML key or table header text, quotes removed.
std::vector<std::string> key_path(std::string_view text) {
    std::vector<std::string> parts;
    std::string cur;
    char quote = 0;
    for (char c : text) {
        if (quote) {
            if (c == quote) quote = 0;
            else cur.push_back(c);
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '.') {
            parts.push_back(core::trim(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    parts.push_back(core::trim(cur));
    return parts;
}

// The header path of a table line ("[a.b]" or "[[a.b]]"), none for other lines.
std::optional<std::vector<std::string>> header_path(std::string_view line) {
    auto t = core::trim(line);
    if (t.empty() || t[0] != '[') return std::nullopt;
    bool array = t.starts_with("[[");
    auto close = t.find(array ? "]]" : "]");
    if (close == std::string::npos) return std::nullopt;
    auto inner = std::string_view(t).substr(array ? 2 : 1, close - (array ? 2 : 1));
    return key_path(inner);
}

// The key path of a "key = value" line, none for other lines.
std::optional<std::vector<std::string>> assignment_key(std::string_view line) {
    auto t = core::trim(line);
    if (t.empty() || t[0] == '#' || t[0] == '[') return std::nullopt;
    char quote = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '=') {
            return key_path(std::string_view(t).substr(0, i));
        }
    }
    return std::nullopt;
}

// Net count of open brackets and braces on a line, outside strings and comments, so a value
// spread over several lines is removed whole.
int bracket_balance(std::string_view line) {
    int depth = 0;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '#') break;
        if (c == '"' || c == '\'') quote = c;
        else if (c == '[' || c == '{') ++depth;
        else if (c == ']' || c == '}') --depth;
    }
    return depth;
}

}  // namespace

Result<bool> remove_codex_mcp_entry(const fs::path& config_toml, std::string_view name) {
    auto text = TRY(read_text(config_toml));
    std::vector<std::string> lines;
    {
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    std::vector<std::string> current_table;  // root table
    bool in_entry_table = false;
    bool removed = false;
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        if (auto header = header_path(line)) {
            current_table = *header;
            in_entry_table = header->size() >= 2 && (*header)[0] == "mcp_servers" && (*header)[1] == name;
            if (in_entry_table) {
                removed = true;
                continue;
            }
        } else if (in_entry_table) {
            continue;
        } else if (auto key = assignment_key(line)) {
            std::vector<std::string> full = current_table;
            full.insert(full.end(), key->begin(), key->end());
            if (full.size() >= 2 && full[0] == "mcp_servers" && full[1] == name) {
                removed = true;
                int depth = bracket_balance(line);
                while (depth > 0 && i + 1 < lines.size()) depth += bracket_balance(lines[++i]);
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
    auto doc = nlohmann::json::parse(text, nullptr, false);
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
