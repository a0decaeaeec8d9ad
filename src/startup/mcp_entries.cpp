/*
 * Reads and rewrites the configuration files of MCP clients, JSON for some and TOML for Codex, and
 * removes a named server entry from either. Both removers return false without writing when the
 * entry is not there. A missing or blank file reads as an empty configuration, while an unreadable
 * or malformed one is an error, so it is not overwritten by mistake. The Codex path keeps the text
 * as read beside the parsed table, because the removal works on the lines and the backup is made
 * from that same text.
 */
#include "startup/mcp_entries.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "codex_config/backups.h"
#include "codex_config/config_edit.h"
#include "core/files.h"
#include "core/json_patch.h"
#include "core/json_utils.h"
#include "core/text.h"
#include "startup/toml_lines.h"
#include "workspace/file_transport.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::startup {
namespace {

std::string io_error(std::string_view why) { return AppError::io(std::string(why)).display(); }
std::string json_error(std::string_view why) { return AppError::json(std::string(why)).display(); }

// The text of a file for an edit: none when missing; "IO 错误: …" when unreadable.
Fallible<std::optional<std::string>> read_local(const fs::path& path) {
    auto text = core::read_file(path);
    if (!text) {
        // A missing file is a successful result holding no text, which lets callers tell it from
        // an empty file and from a read error.
        if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
        return std::unexpected(io_error(text.error().message()));
    }
    return std::optional<std::string>(std::move(*text));
}

// A token-bearing file: an existing one keeps its mode, a new one is owner-only.
core::NewFileMode mode_for(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) ? core::NewFileMode::Default : core::NewFileMode::OwnerOnly;
}

Fallible<void> write_local(const fs::path& path, std::string_view text) {
    // mode_for runs before the write, as it must: afterwards the file would exist and a new one
    // would no longer be seen as new.
    if (auto written = workspace::write_local_text(path, text, path.filename().string(), mode_for(path));
        !written)
        return std::unexpected(io_error(written.error()));
    return {};
}

// The text without the lines that define mcp_servers.<name>; the same text when none do.
std::string without_codex_entry_lines(const std::string& text, std::string_view name) {
    const auto lines = split_lines(text);
    std::vector<std::string> current_table;  // root table
    bool in_entry_table = false;
    bool removed = false;
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        if (auto header = toml_header_path(line)) {
            current_table = *header;
            // Comparing just the first two parts also catches subtables such as
            // [mcp_servers.name.env]. From such a header on, every line is dropped until a header
            // outside the entry, comments and blank lines included.
            in_entry_table = header->size() >= 2 && (*header)[0] == "mcp_servers" && (*header)[1] == name;
            if (in_entry_table) {
                removed = true;
                continue;
            }
        } else if (in_entry_table) {
            continue;
        } else if (auto key = toml_assignment_key(line)) {
            // Joining the table and the key covers every assignment form:
            // "mcp_servers.name.command" at the root and "name.command" or "name = { ... }" under
            // [mcp_servers] all start with the same two parts.
            std::vector<std::string> full = current_table;
            full.insert(full.end(), key->begin(), key->end());
            if (full.size() >= 2 && full[0] == "mcp_servers" && full[1] == name) {
                removed = true;
                // The value may continue on further lines; these have to go as well, or loose
                // array elements would be left behind.
                int depth = toml_bracket_balance(line);
                while (depth > 0 && i + 1 < lines.size()) depth += toml_bracket_balance(lines[++i]);
                continue;
            }
        }
        out += line;
        out += '\n';
    }
    // With nothing removed the input is returned as it is, not rebuilt from its lines.
    if (!removed) return text;
    if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
    return out;
}

}  // namespace

Fallible<json> read_client_json(const fs::path& path) {
    auto text = TRY(read_local(path));
    if (!text) return json::object();
    if (!core::is_valid_utf8(*text)) return std::unexpected(io_error("stream did not contain valid UTF-8"));
    // Blank text would fail to parse as JSON, so it is treated like a missing file.
    if (core::trim(*text).empty()) return json::object();
    // The library would skip a byte-order mark; the tools that own these files do not.
    if (text->starts_with("\xEF\xBB\xBF")) return std::unexpected(json_error("文件以 BOM 开头，不是合法 JSON"));
    try {
        return core::parse_json_or_throw(*text);
    } catch (const std::exception& e) {
        return std::unexpected(json_error(core::parse_error_without_text(e)));
    }
}

Fallible<void> write_client_json(const fs::path& path, const json& doc) {
    std::string text;
    try {
        // The text is built completely before the file is touched, so an exception here leaves the
        // old content in place.
        text = core::json_text_over(path, doc);
    } catch (const std::exception& e) {
        return std::unexpected(json_error(e.what()));
    }
    return write_local(path, text);
}

Fallible<bool> remove_json_mcp_entry(const fs::path& file, std::string_view servers_key, std::string_view name) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return false;
    auto doc = TRY(read_client_json(file));
    if (!doc.is_object()) return false;
    auto servers = doc.find(std::string(servers_key));
    // contains may only be asked once servers is known to be an object; any other shape means
    // there is no entry to remove.
    if (servers == doc.end() || !servers->is_object() || !servers->contains(std::string(name))) return false;
    servers->erase(std::string(name));
    TRY(write_client_json(file, doc));
    return true;
}

Fallible<CodexConfigFile> read_codex_config(const fs::path& config_toml) {
    // doc stays null for a missing or blank file, so a non-null doc implies that text is set;
    // remove_codex_mcp_entry relies on this when it dereferences text.
    CodexConfigFile file{TRY(read_local(config_toml)), nullptr};
    if (!file.text || core::trim(*file.text).empty()) return file;
    try {
        file.doc = std::make_shared<const toml::table>(toml::parse(*file.text));
    } catch (const toml::parse_error& e) {
        return std::unexpected(fmt::format("解析 config.toml: {}", e.description()));
    }
    return file;
}

Fallible<void> write_codex_config(const fs::path& config_toml, const CodexConfigFile& old, std::string_view text) {
    // The backup comes first and its failure stops the write. It saves the text the edit was based
    // on, without reading the file again. A file that did not exist has nothing to back up.
    if (old.text) {
        const auto dir = config_toml.parent_path();
        if (auto saved = codex_config::write_new_backup(dir, "config.toml.bak.", codex_config::backup_stamp(), *old.text); !saved)
            return std::unexpected(io_error(saved.error()));
        codex_config::prune_backups(dir, "config.toml.bak.");
    }
    return write_local(config_toml, text);
}

Fallible<bool> remove_codex_mcp_entry(const fs::path& config_toml, std::string_view name) {
    auto file = TRY(read_codex_config(config_toml));
    if (!file.doc) return false;
    auto* servers = (*file.doc)["mcp_servers"].as_table();
    if (!servers || !servers->contains(name)) return false;
    // A copy, since the parsed document is const; it states what the new text must mean.
    toml::table expected = *file.doc;
    expected["mcp_servers"].as_table()->erase(name);
    // Line by line, so the entry's own comments go with it; a text that would not say exactly the
    // document without the entry (an inline mcp_servers table, a header inside a multi-line
    // string) is left to the Codex writer's edit instead.
    std::string text = without_codex_entry_lines(*file.text, name);
    auto reparsed = codex_config::parse_config_text(text);
    // This also covers an entry the line pass did not find: the text is then unchanged, still
    // contains the entry and differs from expected. The fallback starts from the original text,
    // not from the rejected one.
    if (!reparsed || !codex_config::same_config(*reparsed, expected)) {
        auto edited = codex_config::edit_config_text(*file.text, expected);
        if (!edited) return std::unexpected(fmt::format("序列化 config.toml: {}", edited.error()));
        text = std::move(*edited);
    }
    TRY(write_codex_config(config_toml, file, text));
    return true;
}

}  // namespace tarnlex::startup
