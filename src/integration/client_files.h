#pragma once
// Area `src/integration/` (docs/ARCHITECTURE.md has one line per area): the application's own MCP
// entry in the configuration of ten agent tools (Claude Code, Cursor, Cline, Zed, Codex, OpenCode,
// Grok, Kimi Code, CodeBuddy, Pi), the named token each entry carries, the status check of every
// entry, the assistant's folder and the endpoint tunnelled to SSH hosts. It never writes a file it
// could not read and parse, never lets a token reach a log line or a reply, and never leaves a
// working entry without its token after a failed attempt.
//
// This header: what every integration shares: the context of one call, the sidecar lookup, the
// entry shapes and the entry put in place in a JSON or TOML file (the reads, writes and removals
// of those files are set-up's too: startup/mcp_entries.h).
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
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
// Where the sidecar is and which instance's folders the clients' entries point at.
struct SidecarInfo {
    std::string path;
    bool exists = false;
    std::string flavor;  // "dev" or "prod"
    std::string entry_name;
    std::string claude_config_dir;
    std::string codex_home;
};
nlohmann::ordered_json to_json(const SidecarInfo& info);
SidecarInfo sidecar_info(const Context& ctx);
Fallible<fs::path> home_dir(const Context& ctx);

// The entry shapes.
json stdio_entry_json(const fs::path& sidecar, std::string_view token, const fs::path& endpoint_file);
json http_entry_json(std::string_view url, std::string_view token);
json opencode_entry_json(const fs::path& sidecar, std::string_view token, const fs::path& endpoint_file);
json zed_entry_json(const fs::path& sidecar, std::string_view token, const fs::path& endpoint_file);

// The document with the entry placed under servers_key (replaced whole); a top level or servers
// value that is no object is refused so nothing of it is lost.
Fallible<void> upsert_json_entry(json& doc, std::string_view servers_key, std::string_view name, json entry);
// Reads, places the entry and writes (startup/mcp_entries.h, which also removes it); answers the
// path as text.
Fallible<std::string> put_json_entry(const fs::path& path, std::string_view servers_key, std::string_view name, json entry);

// Codex's config.toml in a Codex home: mcp_servers.<name> = {command, env}, the rest of the text
// kept as it was (read, backed up and written as startup/mcp_entries.h does, which also removes
// the entry; "序列化 config.toml: …" when the edit cannot be written).
Fallible<std::string> codex_entry_toml(const fs::path& codex_home, const fs::path& sidecar, std::string_view token,
                                       std::string_view name, const fs::path& endpoint_file);

}  // namespace tarnlex::integration
