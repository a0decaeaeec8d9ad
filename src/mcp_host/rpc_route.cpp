/*
 * Decodes a tool call from an HTTP body, finds out who is calling, runs the tool and wraps the
 * outcome in a JSON envelope. There are two ways through: the blocking one hands the call to
 * host_call_async and answers through a `send` callback, while the at-once one answers on the
 * current thread or returns nullopt so that the other can be tried. Refusals of the body are
 * plain-text replies with 4xx codes; once a call has an outcome, success or failure, it goes out
 * as an envelope with status 200.
 */
#include "mcp_host/rpc_route.h"

#include <fmt/format.h>

#include "core/json_utils.h"
#include "core/text.h"
#include "database/database.h"
#include "mcp_host/host_call.h"
#include "mcp_host/limits.h"
#include "mcp_host/tool_dispatch.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {
namespace {

// For bodies that are valid JSON but not a usable call; text that fails to parse gets 400 in
// decode_rpc_request instead.
http::ServerReply unfit(std::string_view why) {
    return http::ServerReply::text(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", why));
}

// application/json, or any application/<x>+json, parameters ignored.
bool json_content_type(const http::ServerRequest& request) {
    const auto* value = request.header("content-type");
    if (!value) return false;
    // " Application/JSON ; charset=utf-8" is cut at the semicolon, trimmed and lowered to
    // "application/json". Without a semicolon find gives npos and the whole value is kept.
    const auto mime = core::ascii_lower(core::trim(value->substr(0, value->find(';'))));
    if (!mime.starts_with("application/")) return false;
    return mime == "application/json" || mime.ends_with("+json");
}

// The deepest nesting of arrays and objects, counted outside strings.
std::size_t json_depth(std::string_view text) {
    // A byte scan that runs ahead of the parser, so nesting is bounded before a tree is built. It
    // does not validate: [{"a":"]"}] counts 2, since the bracket in the string is skipped. Bytes
    // of multi-byte UTF-8 characters are above the ASCII range and cannot pass for a quote or
    // bracket.
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // An escape covers exactly the next character, so an escaped quote does not end the
            // string, while the quote after an escaped backslash does.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The guard on this branch keeps surplus closing brackets from wrapping the unsigned
            // counter; rejecting such text is left to the parser.
            --depth;
        }
    }
    return deepest;
}

// Both body shapes end here as four pointers, where null means the field was absent. The tool and
// args values are moved out, so the caller must not read them from its JSON afterwards.
std::expected<RpcReq, std::string> fit_fields(nlohmann::json* tool, nlohmann::json* args, const nlohmann::json* source,
                                              const nlohmann::json* caller) {
    if (!tool) return std::unexpected("missing field `tool`");
    if (!tool->is_string()) return std::unexpected("`tool`: expected a string");
    RpcReq call;
    call.tool = std::move(tool->get_ref<std::string&>());
    if (args) call.args = std::move(*args);  // a call may carry up to the body limit: moved, not copied
    if (source) {
        // An explicit null is refused for `source`, but counts as absent for `caller_session_id`.
        if (!source->is_string()) return std::unexpected("`source`: expected a string");
        call.source = source->get<std::string>();
    }
    if (caller && !caller->is_null()) {
        if (!caller->is_string()) return std::unexpected("`caller_session_id`: expected a string or null");
        call.caller_session_id = caller->get<std::string>();
    }
    return call;
}

std::expected<RpcReq, std::string> fit_rpc_req(nlohmann::json& value) {
    if (value.is_object()) {
        auto field = [&](std::string_view key) -> nlohmann::json* {
            // Only the four known keys are looked up; other keys in the object are ignored.
            auto it = value.find(key);
            return it == value.end() ? nullptr : &*it;
        };
        return fit_fields(field("tool"), field("args"), field("source"), field("caller_session_id"));
    }
    if (value.is_array()) {
        // Positions past the end count as absent: ["ping"] is a complete call, [] fails for want
        // of a tool, and five elements are refused.
        if (value.size() > 4) return std::unexpected(fmt::format("invalid length {}, expected at most 4 elements", value.size()));
        auto at = [&](std::size_t i) { return i < value.size() ? &value[i] : nullptr; };
        return fit_fields(at(0), at(1), at(2), at(3));
    }
    return std::unexpected("expected an object or an array");
}

http::ServerReply envelope_reply(const nlohmann::json& instance, ToolOutcome outcome) {
    return http::ServerReply::json(200, rpc_envelope(instance, std::move(outcome)));
}

}  // namespace

nlohmann::json rpc_envelope(const nlohmann::json& instance, ToolOutcome outcome) {
    // Read before the outcome is moved into reply_envelope, since it must not be consulted after
    // that.
    const bool ok = outcome.has_value();
    auto envelope = reply_envelope(std::move(outcome));
    if (ok) envelope["instance_id"] = instance;
    return envelope;
}

// The checks run from cheap to costly: header, nesting, parsing, repeated keys, field types. The
// first one that fails decides the status code.
std::expected<RpcReq, http::ServerReply> decode_rpc_request(const http::ServerRequest& request) {
    if (!json_content_type(request))
        return std::unexpected(http::ServerReply::text(415, "Expected request with `Content-Type: application/json`"));
    if (json_depth(request.body) > limits::kMaxJsonDepth)
        return std::unexpected(http::ServerReply::text(400, "Failed to parse the request body as JSON: nested too deeply"));
    nlohmann::json value;
    std::optional<core::RepeatedKey> repeated;
    try {
        value = core::parse_json_or_throw(request.body, repeated);
    } catch (const std::exception& e) {
        return std::unexpected(http::ServerReply::text(400, fmt::format("Failed to parse the request body as JSON: {}", e.what())));
    }
    // The parser keeps the last of two values; a caller that sends both cannot be read safely.
    if (repeated) return std::unexpected(unfit(fmt::format("duplicate field `{}`", repeated->key)));
    // Moves strings and arguments out of `value`, which is local and not used again.
    auto call = fit_rpc_req(value);
    if (!call) return std::unexpected(unfit(call.error()));
    return std::move(*call);
}

void run_rpc_call(const RouteState& route, const http::ServerRequest& request, RpcReq call,
                  std::move_only_function<void(http::ServerReply)> send) {
    // The caller is resolved from the call's fields, so this has to come before the call is moved
    // into host_call_async.
    auto caller = resolve_rpc_caller(route, request, call);
    if (!caller) return send(std::move(caller.error()));
    // Hands the request's hang-up signal to the call, so the tool side can see that the client has
    // gone.
    call.abandoned = request.hang_up;
    host_call_async(*route.state, std::move(call), caller->scope, caller->audit_source,
                    [send = std::move(send), instance = instance_id_json(*route.state)](ToolOutcome outcome) mutable {
                        send(envelope_reply(instance, std::move(outcome)));
                    });
}

void rpc_call_handler(const RouteState& route, const http::ServerRequest& request,
                      std::move_only_function<void(http::ServerReply)> send) {
    auto call = decode_rpc_request(request);
    if (!call) return send(std::move(call.error()));
    run_rpc_call(route, request, std::move(*call), std::move(send));
}

namespace {

// The caller's step and `run`'s host call in one read of the database; its token stamped after.
template <class Outcome, class Run>
std::optional<Outcome> for_caller_at_once(const RouteState& route, const std::optional<std::string>& token, const RpcReq& call,
                                          const std::string* token_hash, Run run) {
    // A missing token or a tool that cannot run at once is turned away before the database read is
    // opened.
    if (!token || !runs_at_once(call.tool)) return std::nullopt;
    std::optional<Outcome> outcome;
    std::optional<RpcCaller> caller;
    {
        // The inner braces end this read before the use is stamped. `caller` and `outcome` are
        // declared outside them because both are needed afterwards.
        database::SharedRead read(*route.state->db);
        caller = rpc_caller_at_once(route, token, call, token_hash);
        if (!caller) return std::nullopt;
        outcome = run(*caller);
    }
    // `run` may still decline. Returning before the stamp leaves no trace of the attempt, so the
    // blocking path can take the call from the start.
    if (!outcome) return std::nullopt;
    stamp_use_at_once(route, *caller);
    return outcome;
}

}  // namespace

std::optional<ToolOutcome> call_at_once(const RouteState& route, const std::optional<std::string>& token, const RpcReq& call) {
    return for_caller_at_once<ToolOutcome>(route, token, call, nullptr, [&](const RpcCaller& caller) {
        return host_call_at_once(*route.state, call, caller.scope, caller.audit_source);
    });
}

std::optional<ToolAnswer> call_text_at_once(const RouteState& route, const std::optional<std::string>& token, const RpcReq& call,
                                            const std::string* token_hash) {
    // Differs from call_at_once in the host function and in passing on the hash its own caller may
    // supply.
    return for_caller_at_once<ToolAnswer>(route, token, call, token_hash, [&](const RpcCaller& caller) {
        return host_text_at_once(*route.state, call, caller.scope, caller.audit_source);
    });
}

std::optional<http::ServerReply> rpc_call_at_once(const RouteState& route, const http::ServerRequest& request, const RpcReq& call) {
    // Nullopt is passed through unchanged; a tool failure is an outcome and gets its envelope like
    // a success.
    auto outcome = call_at_once(route, bearer_token_of(request), call);
    if (!outcome) return std::nullopt;
    return envelope_reply(instance_id_json(*route.state), std::move(*outcome));
}

}  // namespace tarnlex::mcp_host
