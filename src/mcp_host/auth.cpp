/*
 * Decides who is calling from the bearer text of a request, and answers the hello and health
 * probes. A token is compared with the run's install token first; only a mismatch is hashed and
 * looked up in mcp_tokens. bearer_auth serves /mcp and hands back the token's hash,
 * resolve_rpc_caller serves /mcp-rpc and hands back the audit source, and both stamp a named
 * token's use as they look it up. rpc_caller_at_once takes the same decision without waiting and
 * without a stamp, so stamp_use_at_once has to follow once the call is answered.
 */
#include "mcp_host/auth.h"

#include <algorithm>
#include <ctime>
#include <fmt/format.h>
#include <map>
#include <mutex>

#include "database/database.h"
#include "ipc/runtime.h"
#include "mcp_host/tool_dispatch.h"
#include "mcp_server/endpoint_proof.h"
#include "secrets/digest.h"
#include "startup/app_state.h"
#include "workspace/remote_path.h"

namespace tarnlex::mcp_host {
namespace {

constexpr std::string_view kInvalidToken = "无效 token";

// What a header value must be to be read as text: visible ASCII, blanks and tabs.
bool visible_ascii(std::string_view value) {
    // Bytes from 0x7F up fail too, so one UTF-8 character refuses the whole value. An empty value
    // passes.
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

nlohmann::json refusal_body(std::string_view message) {
    return {{"ok", false}, {"kind", kind::kAuth}, {"error", message}};
}

// A missing and an unknown token get this same reply, so the caller cannot tell them apart.
http::ServerReply rpc_refusal(const RouteState& route) {
    auto body = refusal_body(kInvalidToken);
    body["instance_id"] = instance_id_json(*route.state);
    return http::ServerReply::json(401, body);
}

}  // namespace

bool is_install_token(const RouteState& route, std::string_view token) {
    // The empty check matters: "Bearer " with nothing after it yields an empty token, which would
    // equal an unset install token and gain full scope.
    return !route.install_token.empty() && secrets::constant_time_equal(token, route.install_token);
}

std::optional<std::string> bearer_token_of(const http::ServerRequest& request) {
    const auto* value = request.header("authorization");
    if (!value || !visible_ascii(*value)) return std::nullopt;
    constexpr std::string_view kPrefix = "Bearer ";
    // The match is case-sensitive: "Bearer abc" gives "abc", while "bearer abc" is taken whole as
    // the token.
    if (value->starts_with(kPrefix)) return value->substr(kPrefix.size());
    return *value;
}

Fallible<std::optional<McpTokenMatch>> lookup_token(database::Database& db, std::string_view token) {
    return lookup_token_hash(db, secrets::sha256_hex(token));
}

Fallible<std::optional<McpTokenMatch>> lookup_token_hash(database::Database& db, const std::string& hash) {
    // On the read connection: a revocation committed before the call began is seen, and the
    // audit's writes on the main connection are not waited for.
    auto guard = TRY_MSG(database::lock_read_conn(db.read()));
    // Every call of an agent looks its token up: prepared once.
    auto stmt = TRY_MSG(guard->prepare_cached(
        "SELECT id, name, scope_workspace_ids, ip_allowlist FROM mcp_tokens WHERE token_hash = ?1 AND revoked = 0"));
    TRY_MSG(stmt->bind_all(hash));
    // No row is a success holding nothing, which callers must keep apart from a failed query.
    if (!TRY_MSG(stmt->step())) return std::optional<McpTokenMatch>();
    McpTokenMatch match;
    match.id = TRY_MSG(stmt->get_text(0));
    match.name = TRY_MSG(stmt->get_text(1));
    match.scope = decode_string_list(TRY_MSG(stmt->get_optional_text(2)));
    match.ip_allowlist = decode_string_list(TRY_MSG(stmt->get_optional_text(3)));
    return std::optional<McpTokenMatch>(std::move(match));
}

namespace {

void stamp_use(database::Database& db, const std::string& id) {
    // No kept answer reads when a token was last used.
    database::sql::UncountedCommits uncounted;
    // Neither a failed lock nor a failed UPDATE reaches the caller: the stamp is lost and the call
    // goes on.
    if (auto guard = database::lock_conn(db.main()))
        (void)(*guard)->execute("UPDATE mcp_tokens SET last_used_at = datetime('now', 'localtime') WHERE id = ?1", id);
}

// A call answered at once stamps its token on the blocking pool, once a second per token: the
// stamp counts seconds, so more would write the same value again.
void stamp_use_later(std::shared_ptr<database::Database> db, const std::string& id) {
    static std::mutex mu;
    static std::map<std::string, std::time_t> stamped;
    const std::time_t now = std::time(nullptr);
    {
        std::lock_guard lock(mu);
        // Calls of one token at seconds 100, 100 and 101 queue two stamps: the first is fresh, the
        // second finds 100 and returns, the third replaces it with 101.
        auto [it, fresh] = stamped.try_emplace(id, now);
        if (!fresh && it->second == now) return;
        it->second = now;
    }
    // Queued after the mutex is released. The task owns its share of the database and a copy of
    // the id, since it may run after the caller has returned.
    ipc::spawn_blocking([db = std::move(db), id] { stamp_use(*db, id); });
}

// The caller a live named token makes: its scope, and its name in the audit's source.
RpcCaller caller_of(const McpTokenMatch& match, const RpcReq& call) {
    TokenScope scope;
    // No scope stays no scope, which means unrestricted; an empty list becomes an empty scope, not
    // an absent one.
    if (match.scope) scope.emplace(match.scope->begin(), match.scope->end());
    // Source "stdio" and name "ci" give "stdio · token:ci". token_id stays unset here; only the
    // at-once path fills it.
    return RpcCaller{std::move(scope), fmt::format("{} · token:{}", call.source, match.name)};
}

}  // namespace

Fallible<std::optional<McpTokenMatch>> touch_token(database::Database& db, std::string_view token) {
    auto match = TRY(lookup_token(db, token));
    // Writes on the main connection, so this belongs on paths that may wait; the at-once path
    // calls the lookup alone.
    if (match) stamp_use(db, match->id);
    return match;
}

bool passes_on_mcp(const std::optional<StringList>& scope) {
    if (!scope) return true;
    // The emptiness test is needed because all_of is true for an empty list. One id that is not
    // remote refuses the whole scope.
    return !scope->empty() && std::all_of(scope->begin(), scope->end(), [](const std::string& id) {
        return workspace::remote_host_id(id).has_value();
    });
}

http::ServerReply auth_refusal(std::string_view message) { return http::ServerReply::json(401, refusal_body(message)); }

std::expected<McpCaller, http::ServerReply> bearer_auth(const RouteState& route, const http::ServerRequest& request) {
    const auto token = bearer_token_of(request);
    if (!token) return std::unexpected(auth_refusal("缺少 Authorization: Bearer <token>"));
    // The install token needs no database, but its hash is still returned because the session is
    // tied to it.
    if (is_install_token(route, *token)) return McpCaller{std::nullopt, secrets::sha256_hex(*token)};
    auto match = touch_token(*route.state->db, *token);
    // A failed lookup is a 401 here, whereas /mcp-rpc answers it with 200 and kind "error".
    if (!match) return std::unexpected(auth_refusal(fmt::format("token 校验失败: {}", match.error())));
    if (!*match) return std::unexpected(auth_refusal(kInvalidToken));
    // The use is already stamped at this point, so a token refused for its scope still shows a
    // recent use.
    if (!passes_on_mcp((*match)->scope)) return std::unexpected(auth_refusal(kScopedTokenOnMcp));
    TokenScope scope;
    if ((*match)->scope) scope.emplace((*match)->scope->begin(), (*match)->scope->end());
    return McpCaller{std::move(scope), secrets::sha256_hex(*token)};
}

http::ServerReply hello_handler(const RouteState& route, const http::ServerRequest& request) {
    const auto* challenge = request.header(mcp_server::kChallengeHeader);
    // A run without a proof key answers the same 400 as a malformed challenge.
    if (!challenge || !mcp_server::is_challenge(*challenge) || route.proof_key.empty())
        return http::ServerReply::json(400, {{"ok", false}, {"kind", "error"}, {"error", "缺少或无效的 challenge"}});
    return http::ServerReply::json(200, {{"ok", true}, {"proof", mcp_server::endpoint_proof(route.proof_key, *challenge)}});
}

http::ServerReply health_handler(const RouteState& route, const http::ServerRequest& request) {
    // A live named token is refused here as well, without a look into the database.
    if (!carries_install_token(route, request)) return auth_refusal(kInvalidToken);
    return http::ServerReply::json(200, {{"ok", true}, {"instance_id", instance_id_json(*route.state)}});
}

bool carries_install_token(const RouteState& route, const http::ServerRequest& request) {
    const auto token = bearer_token_of(request);
    return token && is_install_token(route, *token);
}

std::expected<RpcCaller, http::ServerReply> resolve_rpc_caller(const RouteState& route, const http::ServerRequest& request,
                                                                const RpcReq& call) {
    return resolve_rpc_caller(route, bearer_token_of(request), call);
}

std::expected<RpcCaller, http::ServerReply> resolve_rpc_caller(const RouteState& route, const std::optional<std::string>& token,
                                                                const RpcReq& call) {
    if (!token) return std::unexpected(rpc_refusal(route));
    if (is_install_token(route, *token)) return RpcCaller{std::nullopt, call.source};
    auto match = touch_token(*route.state->db, *token);
    if (!match) return std::unexpected(http::ServerReply::json(200, reply_envelope(tool_failure(kind::kError, match.error()))));
    if (!*match) return std::unexpected(rpc_refusal(route));
    return caller_of(**match, call);
}

std::optional<RpcCaller> rpc_caller_at_once(const RouteState& route, const std::optional<std::string>& token, const RpcReq& call,
                                           const std::string* token_hash) {
    if (!token || !runs_at_once(call.tool)) return std::nullopt;
    if (is_install_token(route, *token)) return RpcCaller{std::nullopt, call.source};
    std::optional<McpTokenMatch> match;
    {
        database::NoWaitScope no_wait;
        auto found = token_hash ? lookup_token_hash(*route.state->db, *token_hash) : lookup_token(*route.state->db, *token);
        // Refused, failed and not found all end in none: the blocking way repeats the lookup and
        // builds the proper refusal.
        if (no_wait.refused() || !found || !*found) return std::nullopt;
        match = std::move(**found);
    }
    auto caller = caller_of(*match, call);
    // Marks the stamp as still owed. The install token's caller carries no id, so
    // stamp_use_at_once does nothing for it.
    caller.token_id = match->id;
    return caller;
}

void stamp_use_at_once(const RouteState& route, const RpcCaller& caller) {
    if (caller.token_id) stamp_use_later(route.state->db, *caller.token_id);
}

}  // namespace tarnlex::mcp_host
