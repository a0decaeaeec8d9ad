/*
 * Matches requests to a fixed table of routes and runs them in two stages. The head is judged
 * first, which settles the refusal, the body limit and, for protected routes, the identity; the
 * complete request comes in later and is matched again. Work that may block goes to the pool,
 * while answers possible from memory are given on the calling thread. An identity found in the
 * first stage travels with the request, so the second need not authenticate again. The free
 * functions at the end build replies and parse bodies and queries for handlers, returning a ready
 * error reply on bad input.
 */
#include "phone/router.h"

#include <fmt/format.h>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"
#include "database/database.h"
#include "ipc/runtime.h"

namespace tarnlex::phone {
namespace {

constexpr std::string_view kRouterLogTarget = "tarnlex_lib::remote::server";
constexpr std::string_view kApiPrefix = "/api/v1";

// The pieces are views into the path, which must outlive them. Empty pieces are kept: "/a//b"
// gives "a", "", "b", and "/a/" gives "a", "", so a trailing slash makes a different path. Text
// that does not begin with "/" gives no pieces.
std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    std::size_t start = 1;
    for (;;) {
        auto slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The strict decoder, for path parameters: a broken escape refuses the whole value, and "+" stays
// a plus sign. The decoder in query_fields is lenient on both points.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Two digits must follow the sign. "%4" has size 2, and 0 + 2 >= 2 refuses it; "%41"
        // passes and gives 4 * 16 + 1 = 65, the letter A.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Checked on the finished text, because one character may be spread over several escapes.
    if (!core::is_valid_utf8(out)) return std::nullopt;
    return out;
}

// One distinct path of the table, shared by its methods. The segments are owned copies, so they do
// not depend on the text they were split from.
struct Pattern {
    std::string path;
    std::vector<std::string> segments;
};

// How well a pattern fits: none when it does not; otherwise a key where a literal segment ranks
// above a parameter at the first place two patterns differ.
std::optional<std::vector<int>> fit(const Pattern& p, const std::vector<std::string_view>& segs) {
    if (p.segments.size() != segs.size()) return std::nullopt;
    std::vector<int> rank;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const auto& want = p.segments[i];
        if (want.starts_with(':')) {
            // A parameter needs at least one character: "/x/" does not fit "/x/:id".
            if (segs[i].empty()) return std::nullopt;
            rank.push_back(0);
        } else {
            // Literals are compared with the raw segment, before any decoding, so "%61" does not
            // match a literal "a".
            if (want != segs[i]) return std::nullopt;
            rank.push_back(1);
        }
    }
    return rank;
}

void add_cors(http::ServerReply& reply) {
    reply.headers.emplace_back("access-control-allow-origin", "*");
    reply.headers.emplace_back("vary", "origin, access-control-request-method, access-control-request-headers");
}

// The pairing routes answer no other site: a page the person has open elsewhere could otherwise
// send wrong PINs until the pairing ends. Their answers carry no cross-origin header, and a request
// a page of another origin made is refused before it counts.
bool is_pairing(const std::string& pattern_path) { return pattern_path.starts_with("/pair"); }

bool from_another_origin(const http::ServerRequest& request) {
    const std::string* origin = request.header("origin");
    // Without an Origin header the request counts as not coming from another site's page.
    if (!origin) return false;
    const std::string* host = request.header("host");
    return !host || (*origin != "http://" + *host && *origin != "https://" + *host);
}

// Who a protected request authenticated as in its head check: the device (none for the legacy
// token); carried to the handler so the request is not authenticated twice.
struct Admitted {
    std::optional<std::string> device_id;
};

// A body over its route's limit, with the cross-origin header like every answer of the table.
http::ServerReply too_large() {
    http::ServerReply reply = http::ServerReply::text(413, "Failed to buffer the request body: length limit exceeded");
    add_cors(reply);
    return reply;
}

// The allow-origin header is missing here because the callers' wrapper adds it with add_cors.
http::ServerReply preflight() {
    http::ServerReply reply = empty_reply(200);
    reply.headers.emplace_back("access-control-allow-methods", "*");
    reply.headers.emplace_back("access-control-allow-headers", "*");
    return reply;
}

// Holds the table and answers both stages. Nothing changes routes_ or patterns_ after
// construction, so pointers into them stay valid and pool tasks can read them without a lock.
// Those tasks hold a shared pointer to the router, which keeps the table alive until they end.
class Router : public std::enable_shared_from_this<Router> {
public:
    Router(std::string base, std::vector<Route> routes, std::shared_ptr<RemoteContext> ctx, Authenticator auth)
        : prefix_(std::move(base) + std::string(kApiPrefix)), routes_(std::move(routes)), ctx_(std::move(ctx)), auth_(std::move(auth)) {
        for (const auto& r : routes_) {
            // Routes that differ only in method share one pattern. That lets a known path with an
            // unknown method answer 405, while an unknown path answers 404.
            if (std::find_if(patterns_.begin(), patterns_.end(), [&](const Pattern& p) { return p.path == r.path; }) != patterns_.end())
                continue;
            Pattern p{r.path, {}};
            for (auto seg : split_segments(r.path)) p.segments.emplace_back(seg);
            patterns_.push_back(std::move(p));
        }
    }

    // Works from the head alone and sends one verdict: a refusal, or the limit for the body. Each
    // check returns as soon as it has an answer.
    void judge(http::ServerRequest head, http::HeadSender sender) {
        const Pattern* pattern = match(head.path);
        const bool pairing = pattern && is_pairing(pattern->path);
        // Uses up the sender, so a call to this must be the last thing done on its path.
        auto refuse = [&sender, pairing](http::ServerReply reply) {
            if (!pairing) add_cors(reply);
            http::HeadVerdict verdict;
            verdict.refusal = std::move(reply);
            std::move(sender).send(std::move(verdict));
        };
        if (!pattern) return refuse(empty_reply(404));
        if (pairing && from_another_origin(head)) return refuse(empty_reply(403));
        // Answered before the route lookup: a preflight carries no credentials and has no route of
        // its own, so the lookup would turn it into 405.
        if (head.method == "OPTIONS") return refuse(pairing ? empty_reply(403) : preflight());
        const Route* route = find_route(*pattern, head.method);
        if (!route) return refuse(empty_reply(405));
        if (route->access == Access::Public) {
            http::HeadVerdict verdict;
            // Anyone may send to a public route, so the smaller limit holds: a route can lower the
            // bound for callers not yet authenticated but cannot raise it.
            verdict.body_limit = std::min(route->body_limit, limits::kPreAuthBodyBytes);
            verdict.too_large = too_large();
            return std::move(sender).send(std::move(verdict));
        }
        // Captures only the route pointer, by value, because a copy also goes into the pool task,
        // which may run after this function has returned.
        auto let_in = [route](AuthOutcome who) {
            http::HeadVerdict verdict;
            if (!who) {
                add_cors(who.error());
                verdict.refusal = std::move(who.error());
                return verdict;
            }
            verdict.body_limit = route->body_limit;
            verdict.too_large = too_large();
            verdict.trusted = true;
            // The second stage finds this again with any_cast in request.admitted.
            verdict.admitted = Admitted{std::move(*who)};
            return verdict;
        };
        try {
            // An empty result means that memory cannot decide. A set one is final, whether it
            // admits or refuses, and is sent without going to the pool.
            if (auto who = auth_.decide_in_memory(head, head.peer, *ctx_)) return std::move(sender).send(let_in(std::move(*who)));
        } catch (const std::exception& e) {
            return refuse(failed(*route, e));
        }
        // The head and the sender move into the task, and self keeps the table alive that route
        // points into.
        ipc::spawn_blocking([self = shared_from_this(), route, let_in, head = std::move(head), sender = std::move(sender)]() mutable {
            http::HeadVerdict verdict;
            try {
                verdict = let_in(self->auth_.decide(head, head.peer, *self->ctx_));
            } catch (const std::exception& e) {
                auto reply = failed(*route, e);
                add_cors(reply);
                verdict.refusal = std::move(reply);
            }
            std::move(sender).send(std::move(verdict));
        });
    }

    // Takes the complete request. Path, origin and method are checked again because the first
    // stage passes on only the identity, not the pattern or route it found.
    void operator()(http::ServerRequest request, http::ReplySender sender) {
        const Pattern* pattern = match(request.path);
        const bool pairing = pattern && is_pairing(pattern->path);
        auto answer = [&sender, pairing](http::ServerReply reply) {
            if (!pairing) add_cors(reply);
            std::move(sender).send(std::move(reply));
        };
        if (!pattern) return answer(empty_reply(404));
        if (pairing && from_another_origin(request)) return answer(empty_reply(403));
        if (request.method == "OPTIONS") return answer(pairing ? empty_reply(403) : preflight());
        const Route* route = find_route(*pattern, request.method);
        if (!route) return answer(empty_reply(405));
        // Measures the body actually received, before any handler sees it.
        if (request.body.size() > route->body_limit)
            return answer(http::ServerReply::text(413, "Failed to buffer the request body: length limit exceeded"));
        std::map<std::string, std::string> params;
        // The match above guarantees that the path begins with prefix_ and has as many segments as
        // the pattern, so the substr and the index below stay in range.
        auto segs = split_segments(std::string_view(request.path).substr(prefix_.size()));
        for (std::size_t i = 0; i < segs.size(); ++i) {
            if (!pattern->segments[i].starts_with(':')) continue;
            // Decoding follows the split, so an escaped slash stays inside its parameter: "a%2Fb"
            // is one segment and becomes "a/b".
            auto value = percent_decode(segs[i]);
            if (!value) return answer(http::ServerReply::text(400, fmt::format("Invalid URL: Cannot parse `{}` to a `String`", segs[i])));
            params.emplace(pattern->segments[i].substr(1), std::move(*value));
        }
        // Who passed, when the head check or memory already told: the pool's run does not decide again.
        std::optional<std::optional<std::string>> passed;
        // The outer optional tells whether authentication is settled, the inner one which device
        // it was. The legacy token therefore gives a set outer value with an empty inner one,
        // which must not be taken for "not decided".
        if (auto* admitted = std::any_cast<Admitted>(&request.admitted); admitted && route->access == Access::Protected)
            passed = admitted->device_id;
        if (route->in_memory) {
            PhoneRequest phone{request, request.peer, std::move(params), std::nullopt, *ctx_};
            if (auto reply = answer_in_memory(*route, phone, passed)) return answer(std::move(*reply));
            // The parameters were moved into phone for the attempt; with no answer from memory
            // they are taken back for the pool's run.
            params = std::move(phone.params);
        }
        ipc::spawn_blocking([self = shared_from_this(), route, passed = std::move(passed), request = std::move(request),
                             params = std::move(params), sender = std::move(sender)]() mutable {
            self->answer_on_pool(*route, std::move(passed), std::move(request), std::move(params), std::move(sender));
        });
    }

private:
    // The route's answer from memory alone, on the connection's thread; none when authentication
    // or the answer needs blocking work. `passed` keeps an authentication already decided.
    std::optional<http::ServerReply> answer_in_memory(const Route& route, PhoneRequest& phone,
                                                      std::optional<std::optional<std::string>>& passed) const {
        try {
            if (passed) {
                phone.device_id = *passed;
            } else if (route.access == Access::Protected) {
                auto who = auth_.decide_in_memory(phone.http, phone.ip, *ctx_);
                // Undecided is not a refusal: returning nothing sends the request on to the pool,
                // which authenticates in full.
                if (!who) return std::nullopt;
                if (!*who) return std::move(who->error());
                // Copied before the move below, so the identity is kept for the pool even when the
                // route then declines to answer from memory.
                passed = **who;
                phone.device_id = std::move(**who);
            }
            return route.in_memory(phone);
        } catch (const std::exception& e) {
            return failed(route, e);
        }
    }

    void answer_on_pool(const Route& route, std::optional<std::optional<std::string>> passed, http::ServerRequest request,
                        std::map<std::string, std::string> params, http::ReplySender sender) const {
        // The request outlives this task when the route answers later: held until the answer.
        struct Held {
            http::ServerRequest request;
            std::optional<PhoneRequest> phone;
        };
        // Shared, because a deferred answer may come after this function has returned. The request
        // is put in its final place first, since phone is then built from held->request.
        auto held = std::make_shared<Held>(Held{std::move(request), std::nullopt});
        PhoneRequest& phone = held->phone.emplace(PhoneRequest{held->request, held->request.peer, std::move(params), std::nullopt, *ctx_});
        http::ServerReply reply;
        // A sender answers once, so a deferred handler that throws after answering changes nothing.
        std::shared_ptr<http::ReplySender> deferred_sender;
        try {
            std::optional<http::ServerReply> refused;
            if (passed) {
                phone.device_id = std::move(*passed);
            } else if (route.access == Access::Protected) {
                auto who = auth_.decide(held->request, phone.ip, *ctx_);
                if (who)
                    phone.device_id = std::move(*who);
                else
                    refused = std::move(who.error());
            }
            if (refused) {
                reply = std::move(*refused);
            } else if (route.upgrade) {
                // Upgrade is tried before deferred, and the plain handler comes last. A successful
                // upgrade uses up the sender and returns; a failed one becomes an ordinary reply
                // sent at the end.
                auto source = route.upgrade(phone);
                if (source) return std::move(sender).upgrade(std::move(*source));
                reply = std::move(source.error());
            } else if (route.deferred) {
                // From here the sender is shared by the callback and the catch path below, so a
                // handler that throws before answering still gets its 500 sent.
                deferred_sender = std::make_shared<http::ReplySender>(std::move(sender));
                route.deferred(phone, [held, deferred_sender](http::ServerReply later) {
                    add_cors(later);
                    std::move(*deferred_sender).send(std::move(later));
                });
                // No reply is sent here; the callback does that, perhaps later and on another
                // thread.
                return;
            } else {
                reply = route.handler(phone);
            }
        } catch (const std::exception& e) {
            reply = failed(route, e);
        }
        if (!is_pairing(route.path)) add_cors(reply);
        // Once the sender has been moved into deferred_sender the local one is empty, so the
        // shared one must be used.
        std::move(deferred_sender ? *deferred_sender : sender).send(std::move(reply));
    }

    // Logs the failure and answers 500 with the exception's text. It adds no cross-origin header;
    // callers do that where the route calls for it.
    static http::ServerReply failed(const Route& route, const std::exception& e) {
        core::log::error(kRouterLogTarget, "[remote] 处理 {} {} 失败: {}", route.method, route.path, e.what());
        return http::ServerReply::json(500, {{"error", e.what()}});
    }

    // The loop does not stop at the first hit, so of two entries with the same path and method the
    // later one wins. Null means that the path is known but not with this method.
    const Route* find_route(const Pattern& pattern, std::string_view method) const {
        const Route* route = nullptr;
        for (const auto& r : routes_)
            if (r.path == pattern.path && r.method == method) route = &r;
        return route;
    }

    // The prefix test is plain text, so a path may run on without a slash; the rest then splits
    // into no segments and cannot fit a pattern that has some.
    const Pattern* match(std::string_view path) const {
        if (!path.starts_with(prefix_)) return nullptr;
        auto segs = split_segments(path.substr(prefix_.size()));
        const Pattern* best = nullptr;
        std::vector<int> best_rank;
        for (const auto& p : patterns_) {
            auto rank = fit(p, segs);
            // Ranks compare from left to right. For "/a/b" the pattern "/a/b" ranks {1, 1} and
            // "/a/:x" ranks {1, 0}, so the literal wins wherever it stands in the table. On a tie
            // the earlier pattern stays.
            if (rank && (!best || *rank > best_rank)) {
                best = &p;
                best_rank = std::move(*rank);
            }
        }
        return best;
    }

    std::string prefix_;
    std::vector<Route> routes_;
    std::vector<Pattern> patterns_;
    std::shared_ptr<RemoteContext> ctx_;
    Authenticator auth_;
};

}  // namespace

// Starts from the JSON limit, so an empty table or one with only small limits still gives that
// value.
std::size_t largest_body(const std::vector<Route>& routes) {
    std::size_t most = limits::kJsonBodyBytes;
    for (const auto& r : routes) most = std::max(most, r.body_limit);
    return most;
}

RouterFrame make_router(std::string base_path, std::vector<Route> routes, std::shared_ptr<RemoteContext> ctx, Authenticator authenticate) {
    // Must be created as a shared pointer: shared_from_this throws on an object that none owns.
    // Both callbacks hold the same router.
    auto router = std::make_shared<Router>(std::move(base_path), std::move(routes), std::move(ctx), std::move(authenticate));
    return {[router](http::ServerRequest head, http::HeadSender verdict) { router->judge(std::move(head), std::move(verdict)); },
            [router](http::ServerRequest request, http::ReplySender sender) { (*router)(std::move(request), std::move(sender)); }};
}

http::ServerReply empty_reply(int status) { return http::ServerReply{status, {}, {}}; }

// This JSON type keeps its keys in sorted order, so the order written by the caller does not
// matter: "error" and "code" go out with "code" first. Use record_json where the order counts.
http::ServerReply sorted_json(int status, const nlohmann::json& body) {
    return {status, {{"content-type", "application/json"}}, core::dump_json(body)};
}

// Adds the object test to json_value, so handlers can look up members directly; an array or a bare
// number gets 422.
std::expected<nlohmann::json, http::ServerReply> json_body(const http::ServerRequest& request) {
    auto body = TRY(json_value(request));
    if (!body.is_object())
        return std::unexpected(http::ServerReply::text(422, "Failed to deserialize the JSON body into the target type: invalid type: expected a map"));
    return body;
}

std::expected<void, http::ServerReply> json_content_type(const http::ServerRequest& request) {
    const std::string* type = request.header("content-type");
    // Parameters are cut off and case is ignored: "Application/JSON; charset=utf-8" becomes
    // "application/json". A missing header leaves the text empty and ends in 415.
    std::string mime = type ? core::ascii_lower(core::trim(type->substr(0, type->find(';')))) : std::string();
    const bool json_type = mime == "application/json" || (mime.starts_with("application/") && mime.ends_with("+json"));
    if (!json_type) return std::unexpected(http::ServerReply::text(415, "Expected request with `Content-Type: application/json`"));
    return {};
}

std::expected<nlohmann::json, http::ServerReply> json_value(const http::ServerRequest& request) {
    TRY(json_content_type(request));
    std::optional<core::RepeatedKey> repeated;
    nlohmann::json body;
    try {
        // Text that is not JSON answers 400, while JSON that parses but is not acceptable answers
        // 422.
        body = core::parse_json_or_throw(request.body, repeated);
    } catch (const std::exception& e) {
        return std::unexpected(http::ServerReply::text(400, fmt::format("Failed to parse the request body as JSON: {}", e.what())));
    }
    auto refuse = [](std::string why) {
        return std::unexpected(
            http::ServerReply::text(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", why)));
    };
    // A repeated key is refused instead of letting one of its values win unnoticed.
    if (repeated) return refuse(fmt::format("duplicate field `{}`", repeated->key));
    return body;
}

std::expected<std::string, http::ServerReply> string_member(const nlohmann::json& body, std::string_view key) {
    auto text = TRY(string_member_ref(body, key));
    return *text;
}

// Returns a pointer into the body, which spares copying a long text. The body must outlive it and
// stay unchanged; string_member returns a copy instead.
std::expected<const std::string*, http::ServerReply> string_member_ref(const nlohmann::json& body, std::string_view key) {
    auto it = body.find(key);
    auto refuse = [](std::string why) {
        return std::unexpected(
            http::ServerReply::text(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", why)));
    };
    if (it == body.end()) return refuse(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return refuse(fmt::format("invalid type: {}, expected a string for `{}`", it->type_name(), key));
    return &it->get_ref<const std::string&>();
}

// Missing and null both succeed with an empty optional, while a value of another type is an error.
// Callers must therefore test the outer result before the inner one.
std::expected<std::optional<std::string>, http::ServerReply> optional_string_member(const nlohmann::json& body, std::string_view key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string())
        return std::unexpected(http::ServerReply::text(
            422, fmt::format("Failed to deserialize the JSON body into the target type: invalid type: {}, expected a string for `{}`",
                             it->type_name(), key)));
    return it->get<std::string>();
}

http::ServerReply error_json(int status, const std::string& text) { return sorted_json(status, {{"error", text}}); }

http::ServerReply no_database() { return error_json(500, database::not_initialized().display()); }

// Keeps the members in the order the caller wrote them, unlike sorted_json.
http::ServerReply record_json(int status, const nlohmann::ordered_json& body) {
    return {status, {{"content-type", "application/json"}}, core::dump_json(body)};
}

std::expected<std::map<std::string, std::string>, http::ServerReply> query_fields(const http::ServerRequest& request,
                                                                                  std::initializer_list<std::string_view> fields,
                                                                                  std::initializer_list<std::string_view> required) {
    auto refuse = [](std::string why) {
        return std::unexpected(http::ServerReply::text(400, fmt::format("Failed to deserialize query string: {}", why)));
    };
    // Form rules, leniently applied: "a%2Bb+c" becomes "a+b c", and a broken escape such as "%zz"
    // stays as typed.
    auto form_decode = [](std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+') {
                out.push_back(' ');
            } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
                out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
                i += 2;
            } else {
                out.push_back(text[i]);
            }
        }
        // Bytes that are not valid UTF-8 are replaced here, not refused as in a path parameter.
        return core::lossy_utf8(out);
    };
    std::map<std::string, std::string> found;
    for (const auto& item : query_items(request.target)) {
        if (item.empty()) continue;
        auto eq = item.find('=');
        std::string name = form_decode(std::string_view(item).substr(0, eq));
        // Unknown names are dropped before the duplicate test, so repeating one of them is no
        // error.
        if (std::find(fields.begin(), fields.end(), name) == fields.end()) continue;
        std::string value = eq == std::string::npos ? std::string() : form_decode(std::string_view(item).substr(eq + 1));
        // emplace leaves an existing entry alone and reports it, which is how "tool=a&tool=b" is
        // found and refused.
        if (!found.emplace(name, std::move(value)).second) return refuse(fmt::format("duplicate field `{}`", name));
    }
    for (auto name : required)
        if (!found.contains(std::string(name))) return refuse(fmt::format("missing field `{}`", name));
    return found;
}

// Splits before any decoding, so an escaped "&" stays inside its value. Empty items are kept for
// the caller to skip: "/x?a=1&&b" gives "a=1", "", "b", and "/x?" gives one empty item, while a
// target without "?" gives none.
std::vector<std::string> query_items(std::string_view target) {
    std::vector<std::string> items;
    auto q = target.find('?');
    if (q == std::string_view::npos) return items;
    std::string_view query = target.substr(q + 1);
    for (;;) {
        auto amp = query.find('&');
        items.emplace_back(query.substr(0, amp));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return items;
}

}  // namespace tarnlex::phone
