/*
 * Connects a remote host's Claude configuration to the local MCP endpoint and undoes it again.
 * ensure_remote_mcp opens the tunnel, checks the host's file, mints a token, writes the entry and
 * then retires older tokens; revoke_remote_mcp removes the entry before the tokens. No list of
 * hosts is kept here: the token name is built from the host id, and the later steps find tokens by
 * it. follow_host_event revokes on a drop and runs the setup again after a reconnect.
 */
#include "core/record_type_of.h"
#include "integration/remote_mcp.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/say.h"
#include "integration/tokens.h"
#include "mcp_host/endpoint_state.h"
#include "ssh/pool.h"
#include "workspace/config_files.h"
#include "workspace/remote_path.h"

namespace tarnlex::integration {

namespace {

constexpr std::string_view kRemoteLog = "tarnlex_lib::services::remote_mcp";

// Minting and the sweep in revoke_remote_tokens share this prefix; if it changes, tokens minted
// under the old one are no longer matched.
constexpr std::string_view kHostTokenPrefix = "远程主机 ";

std::string token_name_for(const std::string& host) { return fmt::format("{}{}", kHostTokenPrefix, host); }

// The host's .claude.json with an mcpServers object, or the reason it cannot take an entry.
Fallible<json> read_remote_claude_json(const Context& ctx, std::string_view workspace_id) {
    auto doc = TRY(workspace::read_claude_json(ctx.pool, workspace_id));
    if (!doc.is_object()) return std::unexpected(core::say("mcp.remote_claude_json_not_object", "远端 .claude.json 顶层不是对象，为免覆盖未作修改"));
    // operator[] adds a missing key as null, so a missing and a null mcpServers both become an
    // empty object. Being a reference, it changes the doc that is returned; any other kind is
    // refused rather than overwritten.
    auto& servers = doc["mcpServers"];
    if (servers.is_null()) servers = json::object();
    if (!servers.is_object()) return std::unexpected(core::say("mcp.remote_servers_not_object", "远端 .claude.json 的 mcpServers 不是对象"));
    return doc;
}

}  // namespace

// The pointer is never read; its type alone selects the overload.
constexpr auto fields_of(const RemoteMcpSetup*) {
    using R = RemoteMcpSetup;
    return std::tuple{core::field("remotePort", &R::remote_port), core::field("url", &R::url),
                      core::field("tokenName", &R::token_name), core::field("entryName", &R::entry_name)};
}
nlohmann::ordered_json to_json(const RemoteMcpSetup& s) { return core::record_json(s); }
core::RecordType record_type(const RemoteMcpSetup*) { return core::record_type_of<RemoteMcpSetup>("RemoteMcpSetup"); }

Fallible<RemoteMcpSetup> ensure_remote_mcp(const Context& ctx, std::string_view workspace_id) {
    const auto host = workspace::remote_host_id(workspace_id);
    if (!host) return std::unexpected(core::say("mcp.local_no_tunnel", "本机 workspace 不需要 MCP 隧道（AI CLI 直接读本机端点文件）"));
    const auto endpoint = mcp_host::endpoint_info_snapshot();
    if (!endpoint) return std::unexpected(core::say("mcp.endpoint_not_ready", "本机 MCP 端点尚未就绪（应用刚启动或正在重绑），稍后再试"));
    // Built from the snapshot taken in this call, so the tunnel leads to the port the endpoint
    // reports now.
    const auto local_target = fmt::format("127.0.0.1:{}", endpoint->port);
    if (!ctx.pool.has_connection(*host)) return std::unexpected(core::say("remote.host_not_connected", "远程主机 {host} 尚未连接", {*host}));
    const auto remote_port = ctx.pool.ensure_mcp_tunnel(*host, local_target);
    if (!remote_port)
        return std::unexpected(fmt::format(
            "远程主机 {} 不允许端口转发（sshd 的 AllowTcpForwarding 为 no？），无法让远端 AI 回连本机 MCP", *host));

    // The url uses the tunnel's port on the host, since the client dials from there: with local
    // port 5000 and remote port 41000, the entry names 41000.
    RemoteMcpSetup setup{*remote_port, mcp_host::mcp_url_of(*remote_port), token_name_for(*host), entry_name(ctx.dev)};
    // Read before minting, so a file that cannot take an entry ends the call with no token
    // created.
    auto doc = TRY(read_remote_claude_json(ctx, workspace_id));
    // Scoped to this workspace: a remote account reaches only what belongs to it.
    auto minted = TRY(mcp_host::create_token(ctx.db, setup.token_name, StringList{std::string(workspace_id)}, std::nullopt));
    // Replaces our own entry whole and leaves the other servers in the document as they were read.
    doc["mcpServers"][setup.entry_name] = http_entry_json(setup.url, minted.token);
    if (auto written = workspace::write_claude_json(ctx.pool, workspace_id, doc); !written) {
        withdraw_token(ctx.db, minted);
        return std::unexpected(written.error());
    }
    // An error here reaches the caller although the new entry is already written.
    TRY(retire_older_tokens(ctx.db, minted));
    core::log::info(kRemoteLog, "[remote-mcp] {} 已接入：远端 {} → 本机 {}（entry={}, token={}）", workspace_id, setup.url,
                    local_target, setup.entry_name, setup.token_name);
    return setup;
}

Fallible<void> revoke_remote_mcp(const Context& ctx, std::string_view workspace_id) {
    const auto host = workspace::remote_host_id(workspace_id);
    // A local workspace has no remote entry, so this counts as success.
    if (!host) return {};
    const auto name = entry_name(ctx.dev);
    auto doc = TRY(workspace::read_claude_json(ctx.pool, workspace_id));
    // A document of another shape, or one without our entry, is not written back, yet the host's
    // tokens are still deleted below.
    if (doc.is_object()) {
        auto servers = doc.find("mcpServers");
        if (servers != doc.end() && servers->is_object() && servers->contains(name)) {
            servers->erase(name);
            // A failed write returns here, before any token is deleted, so an entry that stays in
            // the file keeps its token.
            TRY(workspace::write_claude_json(ctx.pool, workspace_id, doc));
        }
    }
    for (const auto& token : TRY(mcp_host::list_tokens(ctx.db)))
        if (!token.revoked && token.name == token_name_for(*host)) TRY(mcp_host::delete_token(ctx.db, token.id));
    core::log::info(kRemoteLog, "[remote-mcp] {} 已撤销接入（entry={}）", workspace_id, name);
    return {};
}

void follow_host_event(const Context& ctx, std::string_view event, const std::string& host_id) {
    if (event == ssh::kEventDisconnected) {
        // No tunnel check is made here: the token name decides, and a host without such tokens
        // gives zero and no log line.
        if (const auto revoked = revoke_named_tokens(ctx.db, token_name_for(host_id)))
            core::log::info(kRemoteLog, "[remote-mcp] {} 连接断开，已撤销其 MCP 接入的 token（{} 个）", host_id, revoked);
        return;
    }
    // Without the tunnel check, a reconnect would open a tunnel and write an entry on hosts that
    // never had one.
    if (event != ssh::kEventReconnected || !ctx.pool.mcp_tunnel_port(host_id)) return;
    // The setup expects a workspace id, so host "dev1" is passed as "remote:dev1".
    if (auto again = ensure_remote_mcp(ctx, "remote:" + host_id); !again)
        core::log::warn(kRemoteLog, "[remote-mcp] {} 重连后更新 MCP 接入失败: {}", host_id, again.error());
}

void revoke_remote_tokens(database::Database& db) {
    // Best effort: a failed listing ends the sweep silently, and one failed deletion does not stop
    // the others. Tokens already revoked are deleted too.
    auto tokens = mcp_host::list_tokens(db);
    if (!tokens) return;
    for (const auto& token : *tokens)
        if (token.name.starts_with(kHostTokenPrefix)) (void)mcp_host::delete_token(db, token.id);
}

}  // namespace tarnlex::integration
