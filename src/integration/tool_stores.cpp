/*
 * Finds one named MCP entry in stores that differ by client, and for Grok also adds and removes
 * it. The Grok calls share the target built by grok_target; Kimi Code and CodeBuddy entries are
 * looked up under mcpServers in a user config document and turned into rows; Pi's come from an
 * array in its bridge file. The lookups answer none where the Grok add and remove pass errors on.
 */
#include "integration/tool_stores.h"

#include <fmt/format.h>

#include "core/text.h"
#include "mcp_servers/pi/bridge.h"
#include "mcp_servers/codebuddy/servers.h"
#include "mcp_servers/grok/servers.h"
#include "mcp_servers/json_edit.h"
#include "mcp_servers/kimi_code/servers.h"
#include "mcp_servers/limits.h"
#include "workspace/tool_paths.h"

namespace tarnlex::integration {

namespace {

mcp_servers::grok::GrokTarget grok_target(const Context& ctx, std::chrono::milliseconds timeout) {
    return mcp_servers::grok::GrokTarget{ctx.pool, "local", std::nullopt, timeout};
}

// Takes the rows by value so that the match can be moved out instead of copied; the first of two
// equal names wins.
std::optional<mcp_servers::ServerRow> find_row(std::vector<mcp_servers::ServerRow> rows, std::string_view name) {
    for (auto& row : rows)
        if (row.name == name) return std::move(row);
    return std::nullopt;
}

// The member of this name under the document's mcpServers object.
std::optional<json> user_server(const json& doc, std::string_view name) {
    auto servers = doc.find("mcpServers");
    if (servers == doc.end() || !servers->is_object()) return std::nullopt;
    auto entry = servers->find(std::string(name));
    if (entry == servers->end()) return std::nullopt;
    return *entry;
}

}  // namespace

Fallible<std::string> grok_mcp_add(const Context& ctx, const fs::path& sidecar, std::string_view token,
                                   std::string_view name) {
    const mcp_servers::StdioServer server{core::lossy_utf8(sidecar.string()),
                                          {},
                                          {{"TARNLEX_TOKEN", std::string(token)},
                                           {"TARNLEX_RPC_ENDPOINT", core::lossy_utf8(ctx.endpoint_file.string())}}};
    TRY(mcp_servers::grok::add_stdio_server(grok_target(ctx, mcp_servers::limits::kGrokCliTimeout), name, server,
                                            std::string("user")));
    return grok_config_path_string();
}

Fallible<std::pair<std::string, bool>> grok_mcp_remove(const Context& ctx, std::string_view name) {
    // grok_entry gives none for a failed listing as well as for an absent name, so in both cases
    // the answer is false and no removal is run.
    if (!grok_entry(ctx, name, mcp_servers::limits::kGrokCliTimeout)) return std::pair{grok_config_path_string(), false};
    TRY(mcp_servers::grok::remove_server(grok_target(ctx, mcp_servers::limits::kGrokCliTimeout), name));
    return std::pair{grok_config_path_string(), true};
}

std::optional<mcp_servers::ServerRow> grok_entry(const Context& ctx, std::string_view name,
                                                 std::chrono::milliseconds timeout) {
    auto rows = mcp_servers::grok::list_servers(grok_target(ctx, timeout));
    if (!rows) return std::nullopt;
    return find_row(std::move(*rows), name);
}

std::string grok_config_path_string() {
    auto home = workspace::grok_home();
    return home ? core::lossy_utf8((*home / "config.toml").string()) : std::string();
}

std::optional<mcp_servers::ServerRow> kimi_entry(std::string_view name) {
    auto path = mcp_servers::kimi_code::user_config_path();
    if (!path) return std::nullopt;
    const auto doc = mcp_servers::read_local_or_empty(*path);
    auto entry = user_server(doc, name);
    if (!entry) return std::nullopt;
    return mcp_servers::kimi_code::row_of(std::string(name), *entry, "user");
}

std::optional<mcp_servers::ServerRow> codebuddy_entry(std::string_view name) {
    auto path = mcp_servers::codebuddy::user_config_path();
    if (!path) return std::nullopt;
    const auto doc = mcp_servers::read_local_or_empty(*path);
    auto entry = user_server(doc, name);
    if (!entry) return std::nullopt;
    // The disabled names are read from the whole document and not from the entry, so row_of needs
    // them passed in.
    return mcp_servers::codebuddy::row_of(std::string(name), *entry, "user", mcp_servers::codebuddy::disabled_list(doc));
}

std::string kimi_config_path_string() {
    auto path = mcp_servers::kimi_code::user_config_path();
    return path ? core::lossy_utf8(path->string()) : std::string();
}

bool pi_bridge_files_present() {
    auto script = mcp_servers::pi::pi_bridge_extension_path();
    auto servers = mcp_servers::pi::pi_bridge_json_path();
    std::error_code ec;
    // The order matters: both optionals are tested before either is dereferenced. A file that
    // cannot be examined counts as absent.
    return script && servers && fs::exists(*script, ec) && fs::exists(*servers, ec);
}

std::optional<json> pi_bridge_entry(std::string_view name) {
    if (!pi_bridge_files_present()) return std::nullopt;
    // pi_bridge_files_present has just found this path set, which is why it is dereferenced
    // without a test of its own.
    const auto doc = mcp_servers::read_local_or_empty(*mcp_servers::pi::pi_bridge_json_path());
    auto servers = doc.find("servers");
    if (servers == doc.end() || !servers->is_array()) return std::nullopt;
    // The is_object test comes first because value throws on other types. The json() default makes
    // a missing name null, which never equals a string, and a name that is a number compares
    // unequal instead of raising a conversion error.
    for (const auto& server : *servers)
        if (server.is_object() && server.value("name", json()) == json(name)) return server;
    return std::nullopt;
}

}  // namespace tarnlex::integration
