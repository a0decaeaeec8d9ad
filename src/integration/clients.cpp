/*
 * Connects agent tools to the application and disconnects them again. A JSON request is decoded
 * into an input struct; connecting then mints a token, writes an entry carrying it into the tool's
 * configuration and only afterwards retires older tokens, while disconnecting removes the entry
 * first and revokes the token second. mint_and_write and revoke_after hold those two orders, and
 * each client supplies only its own way of writing or removing. Claude Code has its own pair of
 * functions because its file depends on a scope and its entry may use HTTP. The database and the
 * configuration files are the state shared between calls.
 */
#include "core/record_type_of.h"
#include "integration/clients.h"

#include <fmt/format.h>

#include "core/json_decode.h"
#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "integration/http_entries.h"
#include "integration/limits.h"
#include "integration/tool_stores.h"
#include "mcp_host/endpoint_state.h"
#include "mcp_servers/pi/bridge.h"
#include "mcp_servers/codebuddy/servers.h"
#include "mcp_servers/kimi_code/servers.h"
#include "startup/mcp_entries.h"

namespace tarnlex::integration {

namespace {

constexpr std::string_view kClientsLog = "tarnlex_lib::commands::client_integration";

// What one client's write step needs besides the context.
struct EntryValues {
    fs::path sidecar;
    // The plain token, which the write step puts into the client's configuration; keep it out of
    // logs and error texts.
    std::string token;
    std::string name;
};

// Runs write between minting and retiring: the new token is taken back when write fails.
template <class Write>
Fallible<IntegrationResult> mint_and_write(const Context& ctx, const std::string& token_name,
                                           const std::optional<StringList>& scope, const std::optional<StringList>& ips,
                                           const fs::path& sidecar, Write&& write) {
    // Minted first because the entry has to contain the token. A failure here needs no undoing, as
    // nothing has been written yet.
    auto minted = TRY(mcp_host::create_token(ctx.db, token_name, scope, ips));
    auto config_path = write(EntryValues{sidecar, minted.token, entry_name(ctx.dev)});
    if (!config_path) {
        // No entry was put in place for the new token, so it is taken back. Older tokens have not
        // been touched at this point, and an entry from an earlier connect keeps working.
        withdraw_token(ctx.db, minted);
        return std::unexpected(config_path.error());
    }
    // Runs only once the file holds the new token; retiring earlier would leave the old entry with
    // a dead token if the write failed. An error here is returned although the new entry and its
    // token both stay in place.
    const auto replaced = TRY(retire_older_tokens(ctx.db, minted));
    return IntegrationResult{*config_path, minted.id, minted.name, entry_name(ctx.dev), replaced};
}

// Callers come here only after the removal went through, so a file that could not be changed keeps
// an entry with a live token. Revoking does not depend on an entry having been found: if the user
// had already deleted it by hand, removedEntry is false while deletedToken can still be true.
DisconnectResult revoke_after(const Context& ctx, std::pair<std::string, bool> removed,
                              const std::optional<std::string>& token_name, std::string_view default_name) {
    // A token minted under a custom name is looked for under that name only if the request repeats
    // it; otherwise the client's default name is used.
    const std::string name = token_name ? *token_name : std::string(default_name);
    return DisconnectResult{std::move(removed.first), removed.second, revoke_named_tokens(ctx.db, name) > 0};
}

fs::path codex_config_toml(const Context& ctx) { return ctx.codex_home / "config.toml"; }

// Removes the other build's entry from a file of this instance's own; logged, never fatal.
template <class Remove>
void clean_other_entry(const Context& ctx, const fs::path& file, Remove&& remove) {
    // The callable takes the file and the entry name and answers whether something was removed. An
    // error becomes a warning, because the new connection is already complete by now; an answer of
    // false logs nothing.
    const auto other = other_entry_name(ctx.dev);
    auto removed = remove(file, other);
    if (!removed)
        core::log::warn(kClientsLog, "摘除旧 {} 条目失败（不影响本次接入）: {}", other, removed.error());
    else if (*removed)
        core::log::info(kClientsLog, "已摘掉本实例独占配置里的旧 {} 条目: {}", other, path_text(file));
}

// Fixes the servers key so that the signature matches startup::remove_codex_mcp_entry and either
// can be handed to clean_other_entry.
Fallible<bool> remove_claude_entry(const fs::path& file, std::string_view name) {
    return startup::remove_json_mcp_entry(file, "mcpServers", name);
}

// The bridge consists of two files that are deleted whole, so no entry name is needed. Both paths
// are resolved before anything is deleted, and the script's path stands for the pair in the reply.
Fallible<std::pair<std::string, bool>> remove_pi_bridge() {
    const auto script = TRY(mcp_servers::pi::pi_bridge_extension_path());
    const auto servers = TRY(mcp_servers::pi::pi_bridge_json_path());
    std::error_code ec;
    // Recorded before the loop, since afterwards neither file would exist and the reply could not
    // tell a removal from nothing to do.
    const bool present = fs::exists(script, ec) || fs::exists(servers, ec);
    for (const auto& file : {script, servers}) {
        if (!fs::exists(file, ec)) continue;
        // remove also answers false when the file is already gone, with ec clear. Testing ec as
        // well keeps a file that vanished after the check above from counting as a failure.
        if (!fs::remove(file, ec) && ec)
            return std::unexpected(core::say("workspace.undeleted", "删除 {file} 失败: {reason}", {path_text(file), ec.message()}));
    }
    return std::pair{path_text(script), present};
}

// Separates three cases: a missing or null member gives an empty optional, a fitting value is
// returned, and a wrong type becomes an error naming the key. {"tokenName": null} therefore reads
// as not given, while {"tokenName": 5} is refused.
template <class T>
Fallible<std::optional<T>> optional_member(const nlohmann::json& value, const char* key) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return std::optional<T>();
    // get throws on a type mismatch; the exception is turned into a Fallible here so that it does
    // not leave the decoder.
    try {
        return std::optional<T>(it->get<T>());
    } catch (const std::exception&) {
        return std::unexpected(core::say("mcp.field_type", "{key} 的类型不对", {key}));
    }
}

// Each decoder calls this first. find on a value that is no object simply finds nothing, so
// without the check a request of [] would pass as one with every optional member left out.
Fallible<void> require_object(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(core::say("mcp.input_not_object", "input 必须是对象"));
    return {};
}

}  // namespace

std::string_view command_suffix(Client client) {
    switch (client) {
        case Client::Cursor: return "cursor";
        case Client::Cline: return "cline";
        case Client::Zed: return "zed";
        case Client::Codex: return "codex";
        case Client::OpenCode: return "opencode";
        case Client::Grok: return "grok";
        case Client::Kimi: return "kimi";
        case Client::CodeBuddy: return "codebuddy";
        case Client::Pi: return "pi";
    }
    // Reached only by a value that matches no case. Leaving out a default label lets the compiler
    // warn about a client missing from the switch.
    return "";
}

// Connecting and disconnecting both fall back on this name. Changing one means a disconnect
// without a token name no longer looks for tokens minted under the old default.
std::string_view default_token_name(Client client) {
    switch (client) {
        case Client::Cursor: return "Cursor";
        case Client::Cline: return "Cline";
        case Client::Zed: return "Zed";
        case Client::Codex: return "Codex";
        case Client::OpenCode: return "OpenCode";
        case Client::Grok: return "Grok";
        case Client::Kimi: return "Kimi Code";
        case Client::CodeBuddy: return "CodeBuddy";
        case Client::Pi: return "Pi";
    }
    return "";
}

// Every member may be absent, so {} is a valid request. The values are placed by position and both
// lists have the same type: swapping them would compile and exchange the address list with the
// workspace list.
Fallible<SimpleIntegrationInput> simple_input_from_json(const nlohmann::json& value) {
    TRY(require_object(value));
    return SimpleIntegrationInput{TRY(optional_member<std::string>(value, "tokenName")),
                                  TRY(optional_member<StringList>(value, "ipAllowlist")),
                                  TRY(optional_member<StringList>(value, "scopeWorkspaceIds"))};
}

Fallible<DisconnectSimpleInput> disconnect_simple_input_from_json(const nlohmann::json& value) {
    TRY(require_object(value));
    return DisconnectSimpleInput{TRY(optional_member<std::string>(value, "tokenName"))};
}

Fallible<ClaudeCodeIntegrationInput> claude_input_from_json(const nlohmann::json& value) {
    TRY(require_object(value));
    auto scope = TRY(optional_member<std::string>(value, "scope"));
    // Only the presence of scope is settled here; whether its value is known is decided by
    // claude_config_path.
    if (!scope) return std::unexpected("missing field `scope`");
    // The two lists stand in the opposite order to simple_input_from_json, workspaces before
    // addresses. Follow the struct, not the other decoder.
    return ClaudeCodeIntegrationInput{*scope,
                                      TRY(optional_member<std::string>(value, "projectPath")),
                                      TRY(optional_member<std::string>(value, "tokenName")),
                                      TRY(optional_member<StringList>(value, "scopeWorkspaceIds")),
                                      TRY(optional_member<StringList>(value, "ipAllowlist")),
                                      TRY(optional_member<std::string>(value, "transport"))};
}

Fallible<DisconnectClaudeCodeInput> disconnect_claude_input_from_json(const nlohmann::json& value) {
    TRY(require_object(value));
    auto scope = TRY(optional_member<std::string>(value, "scope"));
    if (!scope) return std::unexpected("missing field `scope`");
    return DisconnectClaudeCodeInput{*scope, TRY(optional_member<std::string>(value, "projectPath")),
                                     TRY(optional_member<std::string>(value, "tokenName"))};
}

constexpr auto fields_of(const IntegrationResult*) {
    using R = IntegrationResult;
    return std::tuple{core::field("configPath", &R::config_path), core::field("tokenId", &R::token_id),
                      core::field("tokenName", &R::token_name), core::field("entryName", &R::entry_name),
                      core::field("replacedCount", &R::replaced_count)};
}
nlohmann::ordered_json to_json(const IntegrationResult& r) { return core::record_json(r); }
core::RecordType record_type(const IntegrationResult*) { return core::record_type_of<IntegrationResult>("IntegrationResult"); }

// The two flags are independent: one tells whether the configuration changed, the other whether a
// token was revoked.
constexpr auto fields_of(const DisconnectResult*) {
    using R = DisconnectResult;
    return std::tuple{core::field("configPath", &R::config_path), core::field("removedEntry", &R::removed_entry),
                      core::field("deletedToken", &R::deleted_token)};
}
nlohmann::ordered_json to_json(const DisconnectResult& r) { return core::record_json(r); }
core::RecordType record_type(const DisconnectResult*) { return core::record_type_of<DisconnectResult>("DisconnectResult"); }

// The environment override wins over the home because Claude Code started with that variable reads
// its user file from there; an entry in the home would go unseen. claude_config_dir counts only
// when neither is known.
fs::path claude_config_root(const Context& ctx) {
    if (ctx.claude_config_env) return *ctx.claude_config_env;
    if (ctx.home) return *ctx.home;
    return ctx.claude_config_dir;
}

Fallible<fs::path> claude_config_path(const fs::path& root, std::string_view scope,
                                      const std::optional<std::string>& project_path) {
    if (scope == "user") return root / ".claude.json";
    if (scope == "project") {
        if (!project_path) return std::unexpected(AppError::invalid_input(core::say("mcp.project_scope_path", "project 作用域必须传 project_path")).display());
        return fs::path(*project_path) / ".mcp.json";
    }
    return std::unexpected(AppError::invalid_input(core::say("mcp.unknown_scope", "未知作用域 {scope}", {scope})).display());
}

// Covers just the four clients whose entry goes through put_json_entry. The home is resolved
// before the switch, so without one the call fails for any client.
Fallible<JsonTarget> json_target(const Context& ctx, Client client) {
    const auto home = TRY(home_dir(ctx));
    switch (client) {
        case Client::Cursor: return JsonTarget{home / ".cursor" / "mcp.json", "mcpServers"};
        case Client::Cline: return JsonTarget{home / ".cline" / "mcp.json", "mcpServers"};
        case Client::Zed: return JsonTarget{home / ".config" / "zed" / "settings.json", "context_servers"};
        case Client::OpenCode: return JsonTarget{home / ".config" / "opencode" / "opencode.json", "mcp"};
        default: return std::unexpected(std::string("not a JSON client"));
    }
}

// Writes the stdio form only; the HTTP form is put in place by integrate_claude_code itself. The
// path is worked out again from root and scope, so this can be called without resolving it
// beforehand.
Fallible<std::string> write_claude_entry(const Context& ctx, const fs::path& root, const fs::path& sidecar,
                                         std::string_view token, std::string_view scope,
                                         const std::optional<std::string>& project_path) {
    const auto path = TRY(claude_config_path(root, scope, project_path));
    return put_json_entry(path, "mcpServers", entry_name(ctx.dev),
                          stdio_entry_json(sidecar, token, ctx.endpoint_file));
}

Fallible<IntegrationResult> integrate(const Context& ctx, Client client, const SimpleIntegrationInput& input) {
    // Looked up before a token is minted, so a missing binary fails without anything to take back.
    const auto sidecar = TRY(sidecar_path_or_err(ctx));
    const auto token_name = token_name_of(input.token_name, default_token_name(client));
    // Runs inside mint_and_write, when the token already exists. An error from any branch, a
    // missing home included, makes the caller withdraw that token.
    auto write = [&](const EntryValues& v) -> Fallible<std::string> {
        switch (client) {
            case Client::Cursor:
            case Client::Cline:
            case Client::Zed:
            case Client::OpenCode: {
                const auto target = TRY(json_target(ctx, client));
                // Cursor and Cline share the plain stdio shape; the file and the servers key come
                // from json_target, so shape and target must be kept in step for each client.
                json entry = client == Client::Zed        ? zed_entry_json(v.sidecar, v.token, ctx.endpoint_file)
                             : client == Client::OpenCode ? opencode_entry_json(v.sidecar, v.token, ctx.endpoint_file)
                                                          : stdio_entry_json(v.sidecar, v.token, ctx.endpoint_file);
                return put_json_entry(target.path, target.servers_key, v.name, std::move(entry));
            }
            case Client::Codex:
                return codex_entry_toml(ctx.codex_home, v.sidecar, v.token, v.name, ctx.endpoint_file);
            case Client::Grok:
                return grok_mcp_add(ctx, v.sidecar, v.token, v.name);
            case Client::Kimi:
                return mcp_servers::kimi_code::upsert_bridge_entry(v.sidecar, v.token, v.name, ctx.endpoint_file);
            case Client::CodeBuddy:
                return mcp_servers::codebuddy::upsert_bridge_entry(v.sidecar, v.token, v.name, ctx.endpoint_file);
            case Client::Pi:
                return mcp_servers::pi::install_pi_bridge(v.sidecar, v.token, v.name, ctx.endpoint_file);
        }
        return std::unexpected(std::string("unknown client"));
    };
    auto result = TRY(mint_and_write(ctx, token_name, input.scope_workspace_ids, input.ip_allowlist, sidecar, write));
    // A Codex home of this instance's own may still hold the other build's entry, copied with it.
    if (client == Client::Codex && !(ctx.home && ctx.codex_home.lexically_normal() == (*ctx.home / ".codex").lexically_normal()))
        clean_other_entry(ctx, codex_config_toml(ctx), startup::remove_codex_mcp_entry);
    return result;
}

Fallible<DisconnectResult> disconnect(const Context& ctx, Client client, const DisconnectSimpleInput& input) {
    const auto name = entry_name(ctx.dev);
    // The path shown in the reply and whether an entry was really removed. The flag starts out
    // false, and the Kimi and CodeBuddy branches rely on that when they find no entry.
    std::pair<std::string, bool> removed;
    switch (client) {
        case Client::Cursor:
        case Client::Cline:
        case Client::Zed:
        case Client::OpenCode: {
            const auto target = TRY(json_target(ctx, client));
            // TRY leaves the function when the file cannot be changed, so the revocation at the
            // end is not reached and the entry still in the file keeps its token.
            removed = {path_text(target.path), TRY(startup::remove_json_mcp_entry(target.path, target.servers_key, name))};
            break;
        }
        case Client::Codex:
            removed = {path_text(codex_config_toml(ctx)), TRY(startup::remove_codex_mcp_entry(codex_config_toml(ctx), name))};
            break;
        case Client::Grok: removed = TRY(grok_mcp_remove(ctx, name)); break;
        case Client::Kimi: {
            auto path = mcp_servers::kimi_code::user_config_path();
            // An unresolved path only leaves the reply's path empty; it does not stop the
            // disconnect.
            removed.first = path ? path_text(*path) : std::string();
            // Asked before removing, so that a client without the entry skips the removal and is
            // reported as unchanged rather than as an error.
            if (mcp_servers::kimi_code::has_entry(name)) {
                TRY(mcp_servers::kimi_code::remove_entry(name));
                removed.second = true;
            }
            break;
        }
        case Client::CodeBuddy:
            removed.first = mcp_servers::codebuddy::user_config_path_string();
            if (mcp_servers::codebuddy::has_entry(name)) {
                TRY(mcp_servers::codebuddy::remove_entry(name));
                removed.second = true;
            }
            break;
        case Client::Pi: removed = TRY(remove_pi_bridge()); break;
    }
    // Also reached when there was no entry, so a token left over from an earlier connect is still
    // revoked.
    return revoke_after(ctx, std::move(removed), input.token_name, default_token_name(client));
}

Fallible<IntegrationResult> integrate_claude_code(const Context& ctx, const ClaudeCodeIntegrationInput& input) {
    const auto sidecar = TRY(sidecar_path_or_err(ctx));
    const auto root = claude_config_root(ctx);
    // Resolved ahead of minting, although write_claude_entry does it again, so that an unknown
    // scope or a missing project path is refused before a token exists. The same path is noted
    // further down.
    const auto path = TRY(claude_config_path(root, input.scope, input.project_path));
    // Only the exact text "http" selects HTTP; an absent transport or another value gives the
    // stdio entry.
    const bool http = input.transport && *input.transport == "http";
    // Doubles as the switch between the two forms: set means an HTTP entry, empty means stdio. The
    // write step and the note about the file both go by it.
    std::optional<std::uint16_t> port;
    if (http) {
        // Read before minting, because the entry's URL needs the port; with no endpoint running
        // the call ends with nothing created.
        auto endpoint = mcp_host::endpoint_info_snapshot();
        if (!endpoint)
            return std::unexpected(core::say("mcp.endpoint_not_started", "MCP 端点尚未启动，无法用 HTTP 方式接入（请稍后重试；若持续如此，看应用日志里 mcp_host 的启动告警）"));
        port = endpoint->port;
    }
    const auto token_name = token_name_of(input.token_name, kClaudeCodeTokenName);
    auto write = [&](const EntryValues& v) -> Fallible<std::string> {
        if (port) return put_json_entry(path, "mcpServers", v.name, http_entry_json(mcp_host::mcp_url_of(*port), v.token));
        return write_claude_entry(ctx, root, v.sidecar, v.token, input.scope, input.project_path);
    };
    auto result = TRY(mint_and_write(ctx, token_name, input.scope_workspace_ids, input.ip_allowlist, sidecar, write));
    // An HTTP entry names the port: it follows the endpoint when that moves (http_entries.h).
    note_http_entry_file(ctx.db, path, port.has_value());
    // Cleans only a root that differs from the home, since the home's own file may also serve the
    // other build, whose entry must stay. The comparison is textual after normalising: /home/u/./
    // and /home/u/ count as equal, but symbolic links are not resolved. Project files are left
    // alone.
    if (input.scope == "user" && ctx.home && root.lexically_normal() != ctx.home->lexically_normal())
        clean_other_entry(ctx, root / ".claude.json", remove_claude_entry);
    return result;
}

// Scope and project path must be those used when connecting, as they alone decide which file is
// searched. The transport is not asked for, because both forms are stored under the same entry
// name.
Fallible<DisconnectResult> disconnect_claude_code(const Context& ctx, const DisconnectClaudeCodeInput& input) {
    const auto path = TRY(claude_config_path(claude_config_root(ctx), input.scope, input.project_path));
    const bool removed = TRY(remove_claude_entry(path, entry_name(ctx.dev)));
    // Noted as false whichever form was used, since after the removal this file holds no HTTP
    // entry of this build. It comes after the TRY, so a failed removal leaves the earlier note in
    // place.
    note_http_entry_file(ctx.db, path, false);
    return revoke_after(ctx, {path_text(path), removed}, input.token_name, kClaudeCodeTokenName);
}

}  // namespace tarnlex::integration
