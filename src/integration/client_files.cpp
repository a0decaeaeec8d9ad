/*
 * Builds the entries that tell client tools how to start the MCP sidecar or reach a server over
 * HTTP, and merges them into the tools' JSON and TOML config files. context_of gathers the paths
 * and the dev flag from the application state, and the sidecar lookup and the entry names follow
 * from that flag. The entry builders touch no file; the writers read a config, change one named
 * entry and write it back, so other servers in it stay. A failed step returns its error before the
 * write is reached.
 */
#include "core/record_type_of.h"
#include "integration/client_files.h"

#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include "codex_config/config_edit.h"
#include "core/current_exe.h"
#include "core/file_logs.h"
#include "core/files.h"
#include "core/home_dir.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "database/database.h"
#include "mcp_host/endpoint_file.h"
#include "mcp_host/endpoint_state.h"
#include "startup/app_state.h"
#include "startup/mcp_entries.h"
#include "workspace/tool_paths.h"

namespace tarnlex::integration {

namespace {

std::optional<fs::path> running_exe_dir() {
    auto exe = core::current_exe();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path();
}

std::string json_error(std::string_view why) { return AppError::json(std::string(why)).display(); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Shared by the three JSON entries that start the sidecar. codex_entry_toml builds the same two
// variables itself, so a change here has to be repeated there.
json token_env(std::string_view token, const fs::path& endpoint_file) {
    return json{{"TARNLEX_TOKEN", token}, {"TARNLEX_RPC_ENDPOINT", core::lossy_utf8(endpoint_file.string())}};
}

}  // namespace

std::string path_text(const fs::path& path) { return core::lossy_utf8(path.string()); }

Fallible<Context> context_of(startup::AppState& state) {
    // Both pointers are dereferenced on the next line, so a state still without either one ends
    // here as an error.
    if (!state.db || !state.ssh_pool) return std::unexpected(database::not_initialized().display());
    Context ctx{*state.db, *state.ssh_pool};
    ctx.dev = mcp_host::is_dev_name(core::kIdentifier);
    ctx.home = core::home_dir();
    ctx.exe_dir = running_exe_dir();
    ctx.endpoint_file = mcp_host::endpoint_file_path(state);
    ctx.codex_home = state.tool_dirs.codex;
    ctx.claude_config_dir = state.tool_dirs.claude;
    // Kept apart from claude_config_dir, which is set either way.
    if (auto dir = workspace::home_variable("CLAUDE_CONFIG_DIR", workspace::HomeVariableRule::NonEmpty))
        ctx.claude_config_env = fs::path(*dir);
    if (state.instance.named) ctx.instance = state.instance.number;
    return ctx;
}

// The two flavors use different names, so a dev and a prod entry can stand side by side in one
// client's config without replacing each other.
std::string entry_name(bool dev) { return dev ? "tarnlex-dev" : "tarnlex"; }
std::string other_entry_name(bool dev) { return entry_name(!dev); }
std::string_view flavor(bool dev) { return dev ? "dev" : "prod"; }

// Looks for the exact name beside the executable first, then for a suffixed one in `binaries`,
// such as "tarnlex-mcp-x86_64" for prod. Directory order is unspecified, so with several matches
// any of them may be returned. The error_code overloads turn an unreadable path into "not found"
// instead of an exception.
std::optional<fs::path> resolve_sidecar_path(const std::optional<fs::path>& exe_dir, bool dev) {
    if (!exe_dir) return std::nullopt;
    std::error_code ec;
    const auto beside = *exe_dir / (dev ? "tarnlex-mcp-dev" : "tarnlex-mcp");
    if (fs::is_regular_file(beside, ec)) return beside;
    const auto binaries = *exe_dir / "binaries";
    if (!fs::is_directory(binaries, ec)) return std::nullopt;
    const std::string_view prefix = dev ? "tarnlex-mcp-dev-" : "tarnlex-mcp-";
    fs::directory_iterator it(binaries, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!starts_with(name, prefix)) continue;
        // The prod prefix also begins every dev name: "tarnlex-mcp-dev-x86_64" starts with
        // "tarnlex-mcp-", so without this check a prod build could pick up a dev sidecar.
        if (!dev && starts_with(name, "tarnlex-mcp-dev-")) continue;
        return it->path();
    }
    return std::nullopt;
}

Fallible<fs::path> sidecar_path_or_err(const Context& ctx) {
    if (auto path = resolve_sidecar_path(ctx.exe_dir, ctx.dev)) return *path;
    return std::unexpected(core::say("mcp.sidecar_missing", "未找到 {name} sidecar 二进制（dev 模式请先跑 `node scripts/build-tarnlex-mcp.cjs {flag}`）",
                                     {ctx.dev ? "tarnlex-mcp-dev" : "tarnlex-mcp", ctx.dev ? "--dev" : ""}));
}

constexpr auto fields_of(const SidecarInfo*) {
    using R = SidecarInfo;
    return std::tuple{core::field("path", &R::path),
                      core::field("exists", &R::exists),
                      core::field("flavor", &R::flavor),
                      core::field("entryName", &R::entry_name),
                      core::field("claudeConfigDir", &R::claude_config_dir),
                      core::field("codexHome", &R::codex_home)};
}
nlohmann::ordered_json to_json(const SidecarInfo& info) { return core::record_json(info); }
core::RecordType record_type(const SidecarInfo*) { return core::record_type_of<SidecarInfo>("SidecarInfo"); }

// A missing sidecar is no error here, unlike in sidecar_path_or_err: the path is then empty and
// `exists` false, while the other fields are still filled.
SidecarInfo sidecar_info(const Context& ctx) {
    const auto path = resolve_sidecar_path(ctx.exe_dir, ctx.dev);
    std::error_code ec;
    return {path ? path_text(*path) : std::string(), path && fs::exists(*path, ec), std::string(flavor(ctx.dev)),
            entry_name(ctx.dev), path_text(ctx.claude_config_dir), path_text(ctx.codex_home)};
}

Fallible<fs::path> home_dir(const Context& ctx) {
    if (ctx.home) return *ctx.home;
    return std::unexpected(core::say("providers.home_missing", "找不到用户主目录"));
}

json stdio_entry_json(const fs::path& sidecar, std::string_view token, const fs::path& endpoint_file) {
    return json{{"command", path_text(sidecar)}, {"env", token_env(token, endpoint_file)}};
}

// The token travels in the Authorization header; with no process to start, neither a command nor
// an environment is needed.
json http_entry_json(std::string_view url, std::string_view token) {
    return json{{"type", "http"}, {"url", url}, {"headers", {{"Authorization", fmt::format("Bearer {}", token)}}}};
}

json opencode_entry_json(const fs::path& sidecar, std::string_view token, const fs::path& endpoint_file) {
    // Here the command is a list with the program as its only element; json::array states that
    // outright, where a braced single value could be read as the value itself.
    return json{{"type", "local"},
                {"command", json::array({path_text(sidecar)})},
                {"environment", token_env(token, endpoint_file)},
                {"enabled", true}};
}

json zed_entry_json(const fs::path& sidecar, std::string_view token, const fs::path& endpoint_file) {
    return json{{"command",
                 {{"path", path_text(sidecar)}, {"args", json::array()}, {"env", token_env(token, endpoint_file)}}}};
}

namespace {
// The pointer returned points into `doc`, so it is good only while `doc` lives and that member is
// not removed.
Fallible<json*> servers_object(json& doc, std::string_view servers_key) {
    if (!doc.is_object()) return std::unexpected(json_error(core::say("mcp.config_not_object", "配置文件顶层不是 JSON 对象，为免覆盖未作修改")));
    // operator[] adds a missing key as null, so an absent key and an explicit null both become an
    // empty object; a string or an array is refused.
    auto& servers = doc[std::string(servers_key)];
    if (servers.is_null()) servers = json::object();
    if (!servers.is_object())
        return std::unexpected(json_error(core::say("mcp.servers_not_object", "{key} 不是 JSON 对象，为免覆盖未作修改", {servers_key})));
    return &servers;
}
}  // namespace

// Replaces the whole entry of that name: fields a user added to the old one are lost, while its
// siblings are untouched.
Fallible<void> upsert_json_entry(json& doc, std::string_view servers_key, std::string_view name, json entry) {
    auto* servers = TRY(servers_object(doc, servers_key));
    (*servers)[std::string(name)] = std::move(entry);
    return {};
}

Fallible<std::string> put_json_entry(const fs::path& path, std::string_view servers_key, std::string_view name, json entry) {
    auto doc = TRY(startup::read_client_json(path));
    TRY(upsert_json_entry(doc, servers_key, name, std::move(entry)));
    TRY(startup::write_client_json(path, doc));
    return path_text(path);
}

namespace {
// Finds the table inside `doc` or adds an empty one, looking it up again because the inserted node
// is the document's own. An array of tables, [[mcp_servers]], is refused like any other non-table.
Fallible<toml::table*> codex_servers(toml::table& doc) {
    auto* node = doc.get("mcp_servers");
    if (!node) {
        doc.insert("mcp_servers", toml::table{});
        node = doc.get("mcp_servers");
    }
    if (!node->is_table()) return std::unexpected(core::say("mcp.toml_servers_not_table", "解析 config.toml: mcp_servers 不是表，为免覆盖未作修改"));
    return node->as_table();
}

}  // namespace

Fallible<std::string> codex_entry_toml(const fs::path& codex_home, const fs::path& sidecar, std::string_view token,
                                       std::string_view name, const fs::path& endpoint_file) {
    const auto config = codex_home / "config.toml";
    const auto file = TRY(startup::read_codex_config(config));
    // A copy is edited, since `file` is needed unchanged below, for its old text and for the
    // write. Without a parsed document the edit starts from an empty table.
    auto doc = file.doc ? *file.doc : toml::table{};
    auto* servers = TRY(codex_servers(doc));
    toml::table env{{"TARNLEX_TOKEN", std::string(token)},
                    {"TARNLEX_RPC_ENDPOINT", core::lossy_utf8(endpoint_file.string())}};
    toml::table entry{{"command", path_text(sidecar)}, {"env", std::move(env)}};
    servers->insert_or_assign(std::string(name), std::move(entry));
    auto text = codex_config::edit_config_text(file.text.value_or(""), doc);
    if (!text) return std::unexpected(core::say("mcp.codex_config_unserialised", "序列化 config.toml: {reason}", {text.error()}));
    TRY(startup::write_codex_config(config, file, *text));
    return path_text(config);
}

}  // namespace tarnlex::integration
