#pragma once
// Who may call the endpoint: the per-install token of the running endpoint (full scope) or a
// named token found by its hash (perhaps scoped). Tokens are compared in constant time and
// never appear in a reply or a log line.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/server.h"
#include "mcp_host/named_tokens.h"
#include "mcp_host/tool_frame.h"

namespace tarnlex::database {
class Database;
}
namespace tarnlex::startup {
struct AppState;
}

namespace tarnlex::mcp_host {

class McpService;

// What every route of one endpoint run shares.
struct RouteState {
    std::shared_ptr<const startup::AppState> state;
    std::string install_token;
    // The /mcp service of the run; none: /mcp answers 501.
    std::shared_ptr<McpService> mcp;
    // The run's proof key (endpoint file "proofKey"): GET /mcp-rpc/hello answers with it.
    std::string proof_key;
};

// Who sent a request to /mcp, as the bearer gate found it.
struct McpCaller {
    TokenScope scope;        // a scoped named token's workspaces; its session's tools keep them
    std::string token_hash;  // SHA-256 of the token: a session answers only the token that opened it
};

// The Authorization header's token: the value after "Bearer " (exactly so), else the whole
// value; none without the header or when its value is not visible ASCII. Nothing is trimmed.
std::optional<std::string> bearer_token_of(const http::ServerRequest& request);

struct McpTokenMatch {
    std::string id;
    std::string name;
    std::optional<StringList> scope;
    std::optional<StringList> ip_allowlist;
};

// A live (not revoked) named token by the SHA-256 of its text.
Fallible<std::optional<McpTokenMatch>> lookup_token(database::Database& db, std::string_view token);
// The same by that SHA-256 (hex), for a caller that presents one token at every call.
Fallible<std::optional<McpTokenMatch>> lookup_token_hash(database::Database& db, const std::string& hash);
// The same, stamping last_used_at on a match (a failed stamp is ignored).
Fallible<std::optional<McpTokenMatch>> touch_token(database::Database& db, std::string_view token);

// The 401 body {"ok": false, "kind": "auth", "error": message}.
http::ServerReply auth_refusal(std::string_view message);

// Whether a named token of this scope may use /mcp. A workspace scope is refused there (the
// request names no workspace, so the scope could only be guessed), except the scope of a remote
// host's tunnel entry: remote workspaces only, which the session keeps for every tool.
bool passes_on_mcp(const std::optional<StringList>& scope);

// The refusal of a scoped token on /mcp; the integration check tells the user the same.
inline constexpr std::string_view kScopedTokenOnMcp =
    "该 token 限定了 workspace 作用域，streamable-http 通道暂不支持按请求区分作用域；请改用 sidecar（stdio）接入，或改用不限作用域的 token";

// In front of the /mcp service: the caller, else the refusal. A token that passes_on_mcp with a
// scope passes with it, and the session it opens keeps it for every tool.
std::expected<McpCaller, http::ServerReply> bearer_auth(const RouteState& route, const http::ServerRequest& request);

// GET /mcp-rpc/hello: 200 {"proof"} for the challenge header, no token asked (the client has
// not sent one yet); 400 without a well-formed challenge.
http::ServerReply hello_handler(const RouteState& route, const http::ServerRequest& request);

// GET /mcp-rpc/health: 200 {"ok": true, "instance_id"} for the install token only.
http::ServerReply health_handler(const RouteState& route, const http::ServerRequest& request);

// Whether the request's bearer is the run's install token: known without the database, where a
// named token is looked up (and its last use written).
bool carries_install_token(const RouteState& route, const http::ServerRequest& request);
// The same for a token given as it is (the hello of a handed stdio).
bool is_install_token(const RouteState& route, std::string_view token);

// The token step of POST /mcp-rpc: the caller's scope and audit source, or the reply that ends
// the request (401 with instance_id, or 200 kind "error" when the lookup failed).
struct RpcCaller {
    TokenScope scope;
    std::string audit_source;
    std::optional<std::string> token_id;  // a named token's, when its last use is still to stamp
};
std::expected<RpcCaller, http::ServerReply> resolve_rpc_caller(const RouteState& route, const http::ServerRequest& request,
                                                                const RpcReq& call);
// The same step for a token given as it is; none: no Authorization header.
std::expected<RpcCaller, http::ServerReply> resolve_rpc_caller(const RouteState& route, const std::optional<std::string>& token,
                                                                const RpcReq& call);
// The same step for a call that may run at once (runs_at_once), without waiting: the install
// token's caller, or a live named token's when the database answers at once. None: the call goes
// the blocking way, and nothing happened. token_hash: the token's SHA-256 when the caller keeps it.
std::optional<RpcCaller> rpc_caller_at_once(const RouteState& route, const std::optional<std::string>& token, const RpcReq& call,
                                           const std::string* token_hash = nullptr);
// Once such a call was answered: its named token's last use, stamped on the blocking pool.
void stamp_use_at_once(const RouteState& route, const RpcCaller& caller);

}  // namespace tarnlex::mcp_host
