#pragma once
// The agent tools' configuration files that carry the application's own MCP entry ("tarnlex",
// "tarnlex-dev"): reading one for an edit, writing it back, and taking the entry out. The set-up
// removes the entries a numbered instance copied with the default instance's files, so an
// instance never reaches the default instance's endpoint; the client integrations write and
// remove their entries with the same reads, writes and removers. A file that cannot be read and
// parsed is never written; a removal writes only when the entry was there.
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "codex_config/toml_fwd.h"
#include "core/error.h"

namespace tarnlex::startup {

// A JSON client file for an edit: missing or blank is {}; not UTF-8 is "IO 错误: …"; a byte-order
// mark or anything that does not parse is "JSON 解析错误: …". Any JSON value is answered.
Fallible<nlohmann::json> read_client_json(const std::filesystem::path& path);
// Patched over an existing file (core/json_patch.h); a new one pretty-printed, two-space indent,
// keys in byte order, no final line feed; no backup; the folder is made. An existing file keeps its mode, a new one is owner-only since it holds a token.
Fallible<void> write_client_json(const std::filesystem::path& path, const nlohmann::json& doc);
// The key <name> of the object under <servers_key> ("mcpServers", Zed's "context_servers",
// OpenCode's "mcp"). True when it was removed; a missing file, a top level or servers value that
// is no object, or no such key is false and nothing is written.
Fallible<bool> remove_json_mcp_entry(const std::filesystem::path& file, std::string_view servers_key,
                                     std::string_view name);

// Codex's config.toml as read for an edit: its text (none when missing) and the table it parses to
// (none when missing or blank); text that does not parse is "解析 config.toml: …". The table is
// held by pointer so that this header names toml++'s type without including the library.
struct CodexConfigFile {
    std::optional<std::string> text;
    std::shared_ptr<const toml::table> doc;
};
Fallible<CodexConfigFile> read_codex_config(const std::filesystem::path& config_toml);
// Replaces config.toml with text, after a stamped backup of the old text when there was one (the
// Codex configuration's own rule); the mode is kept, a new file is owner-only.
Fallible<void> write_codex_config(const std::filesystem::path& config_toml, const CodexConfigFile& old,
                                  std::string_view text);
// The entry mcp_servers.<name> of config.toml, wherever the text defines it: its [mcp_servers.<name>]
// tables with their sub-tables and comments, the key <name> of [mcp_servers], dotted keys at the
// root. Comments and layout elsewhere are kept. True when it was removed; a missing or blank file,
// or one without the entry, is false and nothing is written.
Fallible<bool> remove_codex_mcp_entry(const std::filesystem::path& config_toml, std::string_view name);

}  // namespace tarnlex::startup
