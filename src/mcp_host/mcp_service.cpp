/*
 * Answers MCP requests over HTTP: a POST carries one JSON-RPC message, a GET opens an event stream
 * and a DELETE ends a session. An initialize puts a new entry in the session map, and later
 * requests pass through find_session, which expires idle entries and compares token hashes. The
 * message itself runs as a coroutine on the runtime pool, whose completion handler sends the
 * reply. One mutex guards the map and is not held while a message runs, so code that needs an
 * entry again after releasing it must look it up again. Spawned work holds shared pointers to its
 * session and none to the service, so it may outlive both the map entry and the service.
 */
#include "mcp_host/mcp_service.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/json_utils.h"
#include "core/text.h"
#include "core/uuid.h"
#include "ipc/runtime.h"
#include "ipc/runtime_asio.h"
#include "mcp_host/auth.h"
#include "mcp_host/host_call.h"
#include "mcp_host/in_process_call.h"
#include "mcp_host/limits.h"
#include "mcp_server/protocol.h"
#include "mcp_server/server.h"
#include "mcp_server/tool_catalogue.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {

namespace {

using nlohmann::json;
constexpr std::string_view kSource = "streamable-http";

// A request's cancellation, fired on its strand when the client hangs up before the answer.
struct RequestHangUp {
    explicit RequestHangUp(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    // Emitted and answered on the same strand as the request's operations, because a signal must
    // not fire while another thread works with its slot.
    boost::asio::cancellation_signal signal;
    bool answered = false;  // on the strand only
};

// Fills in the tool, its arguments and the source; the other fields of the call keep their
// defaults.
RpcReq streamable_call(std::string method, json params) {
    RpcReq call;
    call.tool = std::move(method);
    call.args = std::move(params);
    call.source = std::string(kSource);
    return call;
}

// The application behind a session's server: no HTTP hop, the caller's scope, no calling session.
class InProcessBridge final : public mcp_server::McpHostBridge {
public:
    // The closure owns the state and a copy of the scope, so both last as long as the bridge. The
    // scope is the one the initialize came with: later requests of the session run under it, and
    // their own caller.scope is not read.
    InProcessBridge(std::shared_ptr<const startup::AppState> state, TokenScope scope)
        : run_([state = std::move(state), scope = std::move(scope)](RpcReq call, EnvelopeDone done) {
              host_call_async(*state, std::move(call), scope, kSource,
                              [done = std::move(done)](ToolOutcome outcome) mutable { done(reply_envelope(std::move(outcome))); });
          }) {}

    // Awaits the tool's outcome, so the session's coroutine is suspended meanwhile instead of
    // holding a runtime thread.
    boost::asio::awaitable<mcp_server::BridgeOutcome> call(std::string method, json params) override {
        co_return co_await call_on_blocking_pool(run_, streamable_call(std::move(method), std::move(params)));
    }

private:
    InProcessRun run_;
};

http::ServerReply plain(int status, std::string text) { return http::ServerReply::text(status, std::move(text)); }

// These refusals are made without using the id of the caller's message, so null goes in its place.
http::ServerReply rpc_error(int status, int code, std::string message) {
    return http::ServerReply::json(status, mcp_server::error_reply(nullptr, code, std::move(message)));
}

// Matches a lower-cased value by substring, so part must be given in lower case.
// "Application/JSON; charset=utf-8" has "application/json"; an absent header has nothing.
bool header_has(const http::ServerRequest& request, std::string_view name, std::string_view part) {
    const std::string* value = request.header(name);
    return value != nullptr && core::ascii_lower(*value).find(part) != std::string::npos;
}

// A request without the header passes; one that names a version must match a supported one
// exactly.
std::optional<http::ServerReply> check_protocol_header(const http::ServerRequest& request) {
    const std::string* version = request.header("mcp-protocol-version");
    if (version == nullptr) return std::nullopt;
    std::string supported;
    for (auto v : mcp_server::kSupportedVersions) {
        if (*version == v) return std::nullopt;
        // Joined while looking, so the list is complete just when the loop ends without a match
        // and the refusal needs it.
        supported += (supported.empty() ? "" : ", ") + std::string(v);
    }
    return rpc_error(400, mcp_server::rpc::kInvalidRequest,
                     fmt::format("Bad Request: Unsupported protocol version: {} (supported versions: {})", *version, supported));
}

// In the event-stream form the answer is one event and the body then ends. An event's data field
// stops at a line break; JSON escapes those inside strings, so the compact dump fits on one data
// line.
http::ServerReply answer_reply(const json& answer, bool sse, const std::string& new_session) {
    http::ServerReply reply;
    const std::string text = core::dump_json(answer, -1, core::JsonText::utf8_replaced);
    if (sse) {
        reply.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
        reply.body = "event: message\ndata: " + text + "\n\n";
    } else {
        reply.headers = {{"Content-Type", "application/json"}};
        reply.body = text;
    }
    // Set just for the answer to an initialize; other requests pass an empty id and get no header.
    if (!new_session.empty()) reply.headers.emplace_back("Mcp-Session-Id", new_session);
    return reply;
}

}  // namespace

// One open GET stream: a comment every keep-alive period until it is ended or the client goes.
// The timer lives on a strand of its own; end() may come from any thread.
class McpService::EventStream : public std::enable_shared_from_this<EventStream> {
public:
    EventStream(http::ReplyStream stream, std::chrono::milliseconds period)
        : strand_(boost::asio::make_strand(ipc::runtime_pool())), timer_(strand_), stream_(std::move(stream)), period_(period) {}

    // The coroutine holds its own shared pointer, so the object must already be owned by one, and
    // the stream goes on even if the session entry lets go of it. That is why it has to be told to
    // end.
    void start() {
        boost::asio::co_spawn(strand_, run(shared_from_this()), boost::asio::detached);
    }
    void end() {
        boost::asio::post(strand_, [self = shared_from_this()] {
            // The flag is set before the cancel, and is needed besides it: a timer that has
            // already expired, with its handler still queued, is not stopped by cancel, and the
            // loop then ends by the flag.
            self->ended_ = true;
            self->timer_.cancel();
        });
    }

private:
    static boost::asio::awaitable<void> run(std::shared_ptr<EventStream> self) {
        // Sends "retry: 3000" as the first block. A push that fails means nobody reads the stream
        // any more, so no timer is started.
        if (!self->stream_.push(fmt::format("retry: {}\n\n", limits::kMcpStreamRetry.count()))) co_return;
        while (!self->ended_) {
            self->timer_.expires_after(self->period_);
            boost::system::error_code ec;
            // Cancelling the timer makes the wait fail; redirect_error puts that in ec instead of
            // throwing. ec is not read, since ended_ already tells why the wait stopped early.
            co_await self->timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            // The push is also how a client that left is noticed, so the loop may run on for up to
            // one period after it went.
            if (self->ended_ || !self->stream_.push(": keep-alive\n\n")) break;
        }
        // Dropping the stream ends the body; the client sees the stream close.
        self->stream_ = http::ReplyStream(nullptr);
    }

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::steady_timer timer_;
    http::ReplyStream stream_;
    std::chrono::milliseconds period_;
    bool ended_ = false;  // on the strand only
};

McpService::McpService(std::shared_ptr<const startup::AppState> state, std::string entry_name,
                       std::shared_ptr<const mcp_server::Catalogue> catalogue, Clock clock,
                       std::chrono::milliseconds keep_alive)
    : state_(std::move(state)),
      entry_name_(std::move(entry_name)),
      catalogue_(std::move(catalogue)),
      clock_(std::move(clock)),
      keep_alive_(keep_alive) {
    // The header's defaults are a null catalogue and an empty clock; both are replaced here, so
    // the rest of the class uses them without a check.
    if (!catalogue_) catalogue_ = mcp_server::tool_catalogue();
    // A steady clock, so a change of the system time neither expires sessions nor prolongs them.
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// Destroying the map would not stop the streams, because their coroutines own them; each is told
// to end first.
McpService::~McpService() {
    std::lock_guard guard(lock_);
    for (auto& [id, entry] : sessions_) end_stream(entry);
}

// Empties the entry's pointer as it ends the stream, so a second call for the same entry does
// nothing.
void McpService::end_stream(Entry& entry) {
    if (entry.stream) std::exchange(entry.stream, nullptr)->end();
}

std::size_t McpService::sessions() const {
    std::lock_guard guard(lock_);
    return sessions_.size();
}

// Writes the new id to the out parameter and returns the session, or returns null when no id could
// be made. The server and its bridge are new for each session and the catalogue is shared. They
// are built before the lock is taken, which then covers the insertion only.
std::shared_ptr<mcp_server::McpSession> McpService::open_session(const McpCaller& caller, std::string& id) {
    auto uuid = core::new_uuid_v4();
    if (!uuid) return nullptr;
    id = *uuid;
    auto server = std::make_shared<const mcp_server::McpServer>(
        entry_name_, std::make_shared<InProcessBridge>(state_, caller.scope), catalogue_);
    auto session = std::make_shared<mcp_server::McpSession>(std::move(server));
    std::lock_guard guard(lock_);
    sessions_[id] = Entry{session, caller.token_hash, clock_()};
    return session;
}

// Removes the idle sessions first, the named one included, so a request that comes too late gets
// the same 404 as an unknown id. With the 300 second limit, a session last used at 0 is kept at
// 300 and gone at 301. Keep-alive comments do not count as use: an open stream alone does not hold
// its session.
std::expected<std::shared_ptr<mcp_server::McpSession>, http::ServerReply> McpService::find_session(
    const http::ServerRequest& request, const McpCaller& caller) {
    const std::string* id = request.header("mcp-session-id");
    if (id == nullptr) return std::unexpected(rpc_error(400, mcp_server::rpc::kInvalidRequest, "Bad Request: Mcp-Session-Id header is required"));
    // Read before the lock, so another thread may store a slightly later last_used meanwhile. The
    // difference is then negative, and the entry stays.
    const auto now = clock_();
    std::lock_guard guard(lock_);
    // Sessions idle past the limit end here; a client then initializes again.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - it->second.last_used <= limits::kMcpSessionIdle) {
            ++it;
            continue;
        }
        end_stream(it->second);
        it = sessions_.erase(it);
    }
    auto it = sessions_.find(*id);
    // A 404 is what tells an MCP client to drop the id and initialize again.
    if (it == sessions_.end()) return std::unexpected(rpc_error(404, -32001, "Session not found"));
    // Compared before last_used is renewed, so a request with another token does not prolong the
    // session.
    if (it->second.token_hash != caller.token_hash) return std::unexpected(auth_refusal("无效 token"));
    it->second.last_used = now;
    return it->second.session;
}

// The sender is used up by sending, so each path either sends once and returns or moves it on to
// the code that will.
void McpService::handle(http::ServerRequest request, McpCaller caller, http::ReplySender reply) {
    if (request.method == "DELETE") {
        auto session = find_session(request, caller);
        if (!session) return std::move(reply).send(std::move(session.error()));
        {
            std::lock_guard guard(lock_);
            // find_session has released the lock, so the entry may be gone by now through another
            // DELETE or an expiry; the answer is 200 either way. The header is present, or
            // find_session would have refused. Requests still running keep the session alive
            // through their own pointers.
            auto it = sessions_.find(*request.header("mcp-session-id"));
            if (it != sessions_.end()) {
                end_stream(it->second);
                sessions_.erase(it);
            }
        }
        return std::move(reply).send(plain(200, ""));
    }
    if (request.method == "GET") return open_stream(request, caller, std::move(reply));
    if (request.method != "POST") {
        http::ServerReply refused = plain(405, "Method Not Allowed");
        refused.headers.emplace_back("Allow", "GET, POST, DELETE");
        return std::move(reply).send(std::move(refused));
    }
    if (!header_has(request, "content-type", "application/json"))
        return std::move(reply).send(rpc_error(415, mcp_server::rpc::kInvalidRequest,
                                               "Unsupported Media Type: Content-Type must be application/json"));
    // JSON is preferred when both are accepted: "application/json, text/event-stream" gives a JSON
    // body, "text/event-stream" alone gives an event, and "text/html" or no Accept header gives
    // 406.
    const bool json_ok = header_has(request, "accept", "application/json") || header_has(request, "accept", "*/*");
    const bool sse = !json_ok && header_has(request, "accept", "text/event-stream");
    if (!json_ok && !sse)
        return std::move(reply).send(rpc_error(406, mcp_server::rpc::kInvalidRequest,
                                               "Not Acceptable: Client must accept application/json or text/event-stream"));
    json message = core::parse_json(request.body);
    if (message.is_discarded()) return std::move(reply).send(rpc_error(400, mcp_server::rpc::kParseError, "Parse error"));

    // is_object comes first because value() throws on anything else. The json default returns the
    // member as it is, so a method of 5 compares unequal instead of throwing. Without an id the
    // message is no request, and it needs an existing session.
    const bool initialize = message.is_object() && message.value("method", json()) == "initialize" && message.contains("id");
    std::string new_session;
    std::shared_ptr<mcp_server::McpSession> session;
    if (initialize) {
        // The session and version headers are not looked at here: the session is about to be made,
        // and an initialize states its protocol version in its body.
        session = open_session(caller, new_session);
        if (!session) return std::move(reply).send(rpc_error(500, mcp_server::rpc::kInternalError, "cannot create a session id"));
    } else {
        auto found = find_session(request, caller);
        if (!found) return std::move(reply).send(std::move(found.error()));
        if (auto refused = check_protocol_header(request)) return std::move(reply).send(std::move(*refused));
        session = std::move(*found);
    }
    // Notifications and responses are taken and not answered.
    const bool request_message = message.is_object() && message.contains("method") && message.contains("id");
    // {"method":"x"} and {"id":1,"result":{}} are taken here, as each lacks one of the two
    // members. An array is no object and goes on below, where the session's answer is awaited.
    if (!request_message && message.is_object()) {
        // The 202 does not wait for the session to finish, and what the coroutine returns or
        // throws is dropped. The handler's copy of session keeps the object alive until then.
        boost::asio::co_spawn(ipc::runtime_pool(), session->handle(std::move(message)), [session](std::exception_ptr, std::optional<json>) {});
        return std::move(reply).send(plain(202, ""));
    }
    // On a strand of its own, so the hang-up's cancellation meets the request's operations there.
    auto hang_up = std::make_shared<RequestHangUp>(boost::asio::make_strand(ipc::runtime_pool()));
    // The slot passes the signal to the coroutine, and the bound executor runs the completion
    // handler on the same strand, so answered needs no lock.
    boost::asio::co_spawn(
        hang_up->strand, session->handle(std::move(message)),
        boost::asio::bind_cancellation_slot(
            hang_up->signal.slot(),
            boost::asio::bind_executor(hang_up->strand, [session, sse, new_session, hang_up, reply = std::move(reply)](
                                                            std::exception_ptr error, std::optional<json> answer) mutable {
                // Set first, so a hang-up that arrives from now on finds the request finished and
                // emits nothing.
                hang_up->answered = true;
                if (error || !answer) return std::move(reply).send(plain(202, ""));
                std::move(reply).send(answer_reply(*answer, sse, new_session));
            })));
    // The request's signal is read-only to handlers so none can cancel it; watching it changes
    // nothing a reader sees.
    if (request.hang_up)
        std::const_pointer_cast<core::CancelSignal>(request.hang_up)->on_cancel([hang_up] {
            // The callback may run on a thread outside the strand, so it only posts; the check and
            // the emit then cannot overlap the completion handler.
            boost::asio::post(hang_up->strand, [hang_up] {
                // Terminal is the one kind a coroutine started by co_spawn reacts to by default; a
                // weaker kind would be filtered out.
                if (!hang_up->answered) hang_up->signal.emit(boost::asio::cancellation_type::terminal);
            });
        });
}

void McpService::open_stream(const http::ServerRequest& request, const McpCaller& caller, http::ReplySender reply) {
    if (!header_has(request, "accept", "text/event-stream"))
        return std::move(reply).send(rpc_error(406, mcp_server::rpc::kInvalidRequest,
                                               "Not Acceptable: Client must accept text/event-stream"));
    auto found = find_session(request, caller);
    if (!found) return std::move(reply).send(std::move(found.error()));
    if (auto refused = check_protocol_header(request)) return std::move(reply).send(std::move(*refused));
    http::ServerReply head;
    head.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    // The refusals come before this, because sending the head settles the status and uses up the
    // sender.
    auto stream = std::make_shared<EventStream>(std::move(reply).send_streamed(std::move(head)), keep_alive_);
    {
        std::lock_guard guard(lock_);
        auto it = sessions_.find(*request.header("mcp-session-id"));
        if (it == sessions_.end()) {
            stream->end();  // deleted meanwhile: the stream ends at once
        } else {
            // A client that opens its stream again gets the new one; the old one ends.
            end_stream(it->second);
            // The entry may keep this pointer after the client has gone and the coroutine has
            // finished; calling end() on it then changes nothing.
            it->second.stream = stream;
        }
    }
    // Needed even when end() was called just above: that post is first on the strand, so run()
    // sends the retry line, finds ended_ set and drops the stream.
    stream->start();
}

}  // namespace tarnlex::mcp_host
