#pragma once
// Area `src/integration/` (docs/ARCHITECTURE.md has one line per area): the application's own MCP
// entry in the configuration of ten agent tools (Claude Code, Cursor, Cline, Zed, Codex, OpenCode,
// Grok, Kimi Code, CodeBuddy, Pi), the named token each entry carries, the status check of every
// entry, the assistant's folder and the endpoint tunnelled to SSH hosts. It never writes a file it
// could not read and parse, never lets a token reach a log line or a reply, and never leaves a
// working entry without its token after a failed attempt.
//
// This header: what every integration shares: the context of one call, the sidecar lookup, the
// entry shapes and the whole-file JSON and TOML edits (atomic writes through workspace_fs, an
// existing file's mode kept, a new one owner-only since it holds a token).
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace tarnlex::database {
class Database;
}
namespace tarnlex::ssh {
class SshConnectionPool;
}
namespace tarnlex::startup {
struct AppState;
}

namespace tarnlex::integration {

using json = nlohmann::json;  // objects keep their keys in byte order, as the files are written
namespace fs = std::filesystem;

// Everything one integration call needs of the running instance; tests build it on temporary folders.
struct Context {
    database::Database& db;
    ssh::SshConnectionPool& pool;
    bool dev = false;                   // a development build (identifier ending in ".dev")
    std::optional<fs::path> home;       // the user's home folder
    std::optional<fs::path> exe_dir;    // the folder of the running executable
    fs::path endpoint_file;             // TARNLEX_RPC_ENDPOINT
    fs::path codex_home;                // this instance's Codex home
    fs::path claude_config_dir;         // fallback root of .claude.json without a home
    std::optional<fs::path> claude_config_env;  // CLAUDE_CONFIG_DIR as children get it, when set
    std::optional<std::uint32_t> instance;      // none for the default instance
};
// Refused while the set-up has not made the database or the SSH pool.
Fallible<Context> context_of(startup::AppState& state);

// A service result as the plain message commands reject with.
template <class T>
Fallible<T> as_fallible(Result<T> result) {
    if (!result) return std::unexpected(result.error().display());
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}

// A path as text; what cannot be shown becomes U+FFFD.
std::string path_text(const fs::path& path);

// "tarnlex-dev" in a development build, else "tarnlex"; the other build's name.
std::string entry_name(bool dev);
std::string other_entry_name(bool dev);
std::string_view flavor(bool dev);

// tarnlex-mcp (tarnlex-mcp-dev) beside the executable, else the first item of its `binaries`
// folder whose name starts with "tarnlex-mcp-" ("tarnlex-mcp-dev-"); a release build skips the
// development prefix.
std::optional<fs::path> resolve_sidecar_path(const std::optional<fs::path>& exe_dir, bool dev);
Fallible<fs::path> sidecar_path_or_err(const Context& ctx);
// The answer of resolve_sidecar_info.
nlohmann::ordered_json sidecar_info(const Context& ctx);
Fallible<fs::path> home_dir(const Context& ctx);

// The entry shapes.
json stdio_entry_json(const fs::path& sidecar, std::string_view token, const fs::path& endpoint_file);
json http_entry_json(std::string_view url, std::string_view token);
json opencode_entry_json(const fs::path& sidecar, std::string_view token, const fs::path& endpoint_file);
json zed_entry_json(const fs::path& sidecar, std::string_view token, const fs::path& endpoint_file);

// A JSON file read for an edit: missing or blank is {}; not UTF-8 is "IO 错误: …"; a byte-order
// mark or anything that does not parse is "JSON 解析错误: …". The file is never touched.
Fallible<json> read_json_or_empty(const fs::path& path);
// The document with the entry placed under servers_key (replaced whole); a top level or servers
// value that is no object is refused so nothing of it is lost.
Fallible<void> upsert_json_entry(json& doc, std::string_view servers_key, std::string_view name, json entry);
// Pretty-printed, two-space indent, keys in byte order, no final line feed; the folder is made.
Fallible<void> write_json_file(ssh::SshConnectionPool& pool, const fs::path& path, const json& doc);
// Reads, places the entry and writes; answers the path as text.
Fallible<std::string> put_json_entry(ssh::SshConnectionPool& pool, const fs::path& path, std::string_view servers_key,
                                     std::string_view name, json entry);
// (path as text, removed); writes only when the entry was there.
Fallible<std::pair<std::string, bool>> remove_json_entry(ssh::SshConnectionPool& pool, const fs::path& path,
                                                         std::string_view servers_key, std::string_view name);
bool json_has_entry(const fs::path& path, std::string_view servers_key, std::string_view name);

// Codex's config.toml in a Codex home: mcp_servers.<name> = {command, env}. The file is parsed
// strictly ("解析 config.toml: …"), written back whole ("序列化 config.toml: …") after a stamped
// backup of the old text.
Fallible<std::string> codex_entry_toml(ssh::SshConnectionPool& pool, const fs::path& codex_home, const fs::path& sidecar,
                                       std::string_view token, std::string_view name, const fs::path& endpoint_file);
Fallible<std::pair<std::string, bool>> remove_codex_entry(ssh::SshConnectionPool& pool, const fs::path& codex_home,
                                                          std::string_view name);

}  // namespace tarnlex::integration
