#pragma once
// The gateway's route frame over the one HTTP server frame: the table under "<base>/api/v1",
// literal segments before ":name" parameters, exact case-sensitive paths, 404 and 405 with empty
// bodies and no authentication, the preflight answered for every path of the table, the
// cross-origin header on every answer, per-route body limits, and the refusals the extractors
// answer in plain text before a handler runs.
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "phone/context.h"
#include "phone/limits.h"

namespace tarnlex::phone {

struct PhoneRequest {
    const http::ServerRequest& http;
    std::string ip;  // the peer's address without the port
    std::map<std::string, std::string> params;  // ":name" segments, percent-decoded
    std::optional<std::string> device_id;  // the paired device that authenticated, if any
    RemoteContext& ctx;
};

using RouteHandler = std::function<http::ServerReply(const PhoneRequest&)>;
// The answer when it can be given from memory alone, without waiting on anything; none when it
// needs the database or other blocking work (the route's `handler` gives it then).
using InMemoryHandler = std::function<std::optional<http::ServerReply>(const PhoneRequest&)>;
// A handler that answers later, from any thread, through `answer` (once); the request stays valid
// until then. For routes that wait on timers instead of holding a pool thread.
using DeferredHandler = std::function<void(const PhoneRequest&, std::function<void(http::ServerReply)> answer)>;
// A WebSocket route's handler: what the upgraded connection streams, or the refusal.
using UpgradeHandler = std::function<std::expected<std::shared_ptr<http::WebSocketSource>, http::ServerReply>(const PhoneRequest&)>;

enum class Access { Public, Protected };

struct Route {
    std::string method;
    std::string path;  // relative to the prefix, "/sessions/:id"
    Access access = Access::Protected;
    RouteHandler handler;
    std::size_t body_limit = limits::kJsonBodyBytes;
    UpgradeHandler upgrade;  // set instead of `handler` on a WebSocket route
    DeferredHandler deferred;  // set instead of `handler` on a route that answers later
    // Tried first, on the connection's own thread, when authentication too is decided in memory:
    // a quick answer skips the hand-over to the blocking pool and back.
    InMemoryHandler in_memory;
};

// Whether a protected request may pass: the device it authenticated as (none for the legacy
// token), or the refusal to answer.
using AuthOutcome = std::expected<std::optional<std::string>, http::ServerReply>;

struct Authenticator {
    // The whole decision, which may read and write the database; run on the blocking pool.
    std::function<AuthOutcome(const http::ServerRequest&, const std::string& ip, RemoteContext&)> decide;
    // The same decision when memory alone settles it; none when it needs the database (then
    // `decide` runs). Must change nothing when it answers none.
    std::function<std::optional<AuthOutcome>(const http::ServerRequest&, const std::string& ip, RemoteContext&)> decide_in_memory;
};

// The largest body any route admits: the server frame refuses anything over it.
std::size_t largest_body(const std::vector<Route>& routes);

// The server frame's two parts for the table under base_path + "/api/v1".
struct RouterFrame {
    // Judges each request from its head, before any body is read: 404, 405 and the preflight
    // answered at once; a protected route authenticated (in memory, else on the blocking pool)
    // and refused there, or let in trusted with the route's body limit; a public route let in
    // untrusted with at most limits::kPreAuthBodyBytes of body.
    http::HeadCheck check_head;
    // Handlers run on the blocking pool, except a route's in-memory answer, which is tried on the
    // connection's thread. A connection's requests are answered one after another in either
    // case, so their order holds. A request the head check let in is not authenticated again.
    http::RequestHandler handle;
};
RouterFrame make_router(std::string base_path, std::vector<Route> routes, std::shared_ptr<RemoteContext> ctx, Authenticator authenticate);

// The extractor's first check: 415 without a JSON content type.
std::expected<void, http::ServerReply> json_content_type(const http::ServerRequest& request);
// The JSON body the way the extractor reads it: 415 without a JSON content type, 400 for text
// that is not JSON, 422 for a document that is not an object or repeats a key.
std::expected<nlohmann::json, http::ServerReply> json_body(const http::ServerRequest& request);
// The same for a body that may be any JSON value (a record given as an array).
std::expected<nlohmann::json, http::ServerReply> json_value(const http::ServerRequest& request);
// A required string member of a JSON body; 422 when it is missing or not a string.
std::expected<std::string, http::ServerReply> string_member(const nlohmann::json& body, std::string_view key);
// The same without a copy, for members that may be megabytes long; valid while `body` is.
std::expected<const std::string*, http::ServerReply> string_member_ref(const nlohmann::json& body, std::string_view key);
// An optional string member: none when absent or null; 422 when of another type.
std::expected<std::optional<std::string>, http::ServerReply> optional_string_member(const nlohmann::json& body, std::string_view key);
// A JSON answer with its keys in ascending order, as the phone's free-form answers write them.
http::ServerReply sorted_json(int status, const nlohmann::json& body);
// A handler's own refusal: {"error": text}.
http::ServerReply error_json(int status, const std::string& text);
// Every route's answer when it needs the database before set-up made it: 500 with the refusal
// as {"error": text}.
http::ServerReply no_database();
// A record whose keys keep their declared order, as JSON.
http::ServerReply record_json(int status, const nlohmann::ordered_json& body);
// The empty-bodied answer of the authentication layer and the router.
http::ServerReply empty_reply(int status);
// Items of the query string, in order, undecoded.
std::vector<std::string> query_items(std::string_view target);
// The named items of the query string, form-decoded ("+" a blank, "%XX" a byte, bytes that are
// not UTF-8 replaced); other items are ignored. 400 in the extractor's plain text when one of
// them is given twice or a required one is missing.
std::expected<std::map<std::string, std::string>, http::ServerReply> query_fields(const http::ServerRequest& request,
                                                                                  std::initializer_list<std::string_view> fields,
                                                                                  std::initializer_list<std::string_view> required = {});

}  // namespace tarnlex::phone
