/*
 * Answers model requests on a loopback port with replies composed by the responder, sent as one
 * JSON document or as a stream's sequence of events. One thread accepts connections, and each
 * connection has its own thread that loops over reading, recording, responding and writing. The
 * mutex guards only the recorded requests; the responder runs outside it and may be called from
 * several connections at once. Destruction first stops the accepting and then waits for the
 * sessions, which end when the client closes or does not keep the connection alive.
 */
#include "support/messages_stub.h"

#include "core/json_utils.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <sys/socket.h>
#include <thread>

namespace tarnlex::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

json message(const std::string& model, const MessagesStub::Reply& reply) {
    return {{"id", "msg_stub"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
            {"content", reply.content}, {"stop_reason", reply.stop_reason}, {"stop_sequence", nullptr},
            {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
}

// The empty line at the end closes the event; a client acts on the event only once it has read
// that line.
std::string event(const std::string& name, const json& data) { return "event: " + name + "\ndata: " + core::dump_json(data) + "\n\n"; }

// The same message as a stream: each block started empty, filled by one delta, stopped.
std::string sse(const std::string& model, const MessagesStub::Reply& reply) {
    json start = message(model, reply);
    start["content"] = json::array();
    // The reason is known to the client only from message_delta, which follows the last block.
    start["stop_reason"] = nullptr;
    std::string out = event("message_start", {{"type", "message_start"}, {"message", start}});
    int index = 0;
    for (const auto& block : reply.content) {
        json empty = block;
        json delta;
        if (block.value("type", "") == "tool_use") {
            empty["input"] = json::object();
            // The input travels as JSON text inside a string: {"a":1} is sent as "{\"a\":1}", and
            // the client parses it once the block stops.
            delta = {{"type", "input_json_delta"}, {"partial_json", core::dump_json(block["input"])}};
        } else {
            // Every type other than tool_use is handled as text, and a block without a text field
            // gets an empty delta.
            empty["text"] = "";
            delta = {{"type", "text_delta"}, {"text", block.value("text", "")}};
        }
        out += event("content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", empty}});
        out += event("content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", delta}});
        out += event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
        // The index ties a block's three events together, so it moves on only after the stop
        // event.
        ++index;
    }
    out += event("message_delta", {{"type", "message_delta"},
                                   {"delta", {{"stop_reason", reply.stop_reason}, {"stop_sequence", nullptr}}},
                                   {"usage", {{"output_tokens", 5}}}});
    out += event("message_stop", {{"type", "message_stop"}});
    return out;
}

}  // namespace

struct MessagesStub::Impl {
    explicit Impl(Responder r) : responder(std::move(r)), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        // Started in the body rather than the initializer list, because the loop uses sessions,
        // which is declared after thread and would not exist yet.
        thread = std::thread([this] { accept_loop(); });
    }
    ~Impl() {
        // close(2) does not wake a blocked accept(2); shutdown(2) does.
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);
        // Joined before the acceptor is closed, so no other thread is using it then, and before
        // the loop over sessions, which only the accept thread adds to.
        thread.join();
        boost::system::error_code ec;
        acceptor.close(ec);
        for (auto& t : sessions) t.join();
    }

    void accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(io);
            acceptor.accept(socket, ec);
            // Any accept error ends the loop, including the one caused by the destructor's
            // shutdown.
            if (ec) return;
            sessions.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    void serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            boost::system::error_code ec;
            http::read(socket, buffer, req, ec);
            if (ec) return;
            // This path also begins with "/v1/messages", so it has to be told apart before the
            // broader test. Matching by prefix lets a query string through, as in
            // "/v1/messages?beta=true".
            const bool counting = req.target().starts_with("/v1/messages/count_tokens");
            const bool messages = req.method() == http::verb::post && req.target().starts_with("/v1/messages") && !counting;
            auto body = core::parse_json(req.body());
            http::response<http::string_body> res{http::status::ok, req.version()};
            res.keep_alive(req.keep_alive());
            if (!messages) {
                res.set(http::field::content_type, "application/json");
                res.body() = counting ? R"({"input_tokens":10})" : "{}";
            } else {
                {
                    // Recorded before the responder runs, so a responder that calls messages()
                    // finds its own request; the lock is released by then, so that call does not
                    // deadlock.
                    std::lock_guard lock(mu);
                    seen.push_back({std::string(req.target()), std::string(req["x-api-key"]),
                                    std::string(req["authorization"]), body});
                }
                const Reply reply = responder(body);
                // A body that is not a JSON object is still recorded and answered, with the
                // fallback model name and without streaming.
                const std::string model = body.is_object() ? body.value("model", "claude-sonnet-4") : "claude-sonnet-4";
                if (body.is_object() && body.value("stream", false)) {
                    res.set(http::field::content_type, "text/event-stream");
                    res.body() = sse(model, reply);
                } else {
                    res.set(http::field::content_type, "application/json");
                    res.body() = core::dump_json(message(model, reply));
                }
            }
            res.prepare_payload();
            http::write(socket, res, ec);
            if (ec || !req.keep_alive()) return;
        }
    }

    Responder responder;
    // Declared before the acceptor, which is built on it and must be destroyed first.
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
    std::vector<std::thread> sessions;
    mutable std::mutex mu;
    std::vector<Seen> seen;
};

std::string MessagesStub::tool_results(const nlohmann::json& request) {
    std::string out;
    if (!request.is_object() || !request.contains("messages")) return out;
    for (const auto& message : request["messages"]) {
        // Content given as a plain string cannot hold tool results, so such messages are passed
        // over.
        if (!message.contains("content") || !message["content"].is_array()) continue;
        for (const auto& block : message["content"])
            if (block.value("type", "") == "tool_result" && block.contains("content")) out += block["content"].dump();
    }
    // Nothing separates the parts, and strings keep their quotes: results "a" and "b" come out as
    // "a""b".
    return out;
}

MessagesStub::Reply MessagesStub::text(const std::string& text) {
    // The list of key and value pairs becomes an object, and json::array keeps the outer level an
    // array even with one block.
    return {json::array({{{"type", "text"}, {"text", text}}}), "end_turn"};
}

MessagesStub::Reply MessagesStub::tool_use(const std::string& id, const std::string& name, const json& input) {
    // The stop reason tells the client to run the tool and send its result in a further request.
    return {json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}), "tool_use"};
}

MessagesStub::MessagesStub(Responder responder) : impl_(std::make_unique<Impl>(std::move(responder))) {}
MessagesStub::~MessagesStub() = default;

std::uint16_t MessagesStub::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<MessagesStub::Seen> MessagesStub::messages() const {
    std::lock_guard lock(impl_->mu);
    return impl_->seen;
}

}  // namespace tarnlex::testing
