/*
 * Runs a gateway inside the test process and talks to it over real sockets. Constructing a Gateway
 * opens a migrated database and wires it, the coordinator and the test clock into the server
 * state; start() then launches the server on a port the system picks. Calls look up that port each
 * time and go through request(), so the server must be running before call(), post_json(), phone()
 * or pair() is used. Published events are stored under a mutex that events() takes as well. The
 * WebSocket client is independent of the fixture and blocks the calling thread.
 */
#include "phone/fixture.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/text.h"
#include "database/database.h"
#include "support/db_probe.h"
#include "support/migrated_database.h"

namespace tarnlex::phone_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

nlohmann::json Reply::json() const { return core::parse_json(body); }

Reply request(const std::string& host, std::uint16_t port, const std::string& method, const std::string& target,
              const Headers& headers, const std::string& body) {
    // The context is never run: connect, write and read below are the synchronous forms.
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code ec;
    // make_address takes IP literals only and throws on a name such as localhost; ec covers just
    // the connect.
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), port), ec);
    if (ec) return {};
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    // A method Beast doesn't know maps to unknown, so its text is set instead and goes out as
    // given.
    if (req.method() == bhttp::verb::unknown) req.method_string(method);
    req.set(bhttp::field::host, host);
    // set() replaces, so a repeated name keeps its last value and a caller's Host overrides the
    // one above.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Derives Content-Length from the body, so it has to follow the assignment.
    req.prepare_payload();
    bhttp::write(stream, req, ec);
    if (ec) return {};
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    bhttp::read(stream, buffer, parser, ec);
    if (ec) return {};
    Reply out;
    auto& res = parser.get();
    out.status = res.result_int();
    // Of repeated response headers the map keeps the last one.
    for (const auto& f : res) out.headers[core::ascii_lower(std::string(f.name_string()))] = std::string(f.value());
    out.body = res.body();
    return out;
}

Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// io is declared first because ws is built on it and has to be destroyed before it.
struct WsClient::Impl {
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> ws{io};
    beast::flat_buffer buffer;
    std::vector<std::string> pongs;
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

std::unique_ptr<WsClient> WsClient::open(const std::string& host, std::uint16_t port, const std::string& target) {
    auto impl = std::make_unique<Impl>();
    auto& socket = impl->ws.next_layer();
    beast::error_code ec;
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), port), ec);
    if (ec) return nullptr;
    timeval guard{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    impl->ws.read_message_max(256 * 1024 * 1024);
    impl->ws.handshake(host, target, ec);
    if (ec) return nullptr;
    // The callback holds a raw pointer into the heap-allocated Impl. Moving the unique_ptr doesn't
    // move the Impl, so the pointer stays valid.
    auto* pongs = &impl->pongs;
    impl->ws.control_callback([pongs](beast::websocket::frame_type kind, beast::string_view payload) {
        if (kind == beast::websocket::frame_type::pong) pongs->emplace_back(payload);
    });
    return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

std::optional<std::string> WsClient::read() {
    beast::error_code ec;
    // Beast appends to the buffer; without this the previous message would be returned in front of
    // the new one.
    impl_->buffer.clear();
    impl_->ws.read(impl_->buffer, ec);
    if (ec) return std::nullopt;
    EXPECT_TRUE(impl_->ws.got_text());
    return beast::buffers_to_string(impl_->buffer.data());
}

void WsClient::send_text(const std::string& text) {
    beast::error_code ec;
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text), ec);
    EXPECT_FALSE(ec) << ec.message();
}

void WsClient::ping(const std::string& payload) {
    beast::error_code ec;
    // A ping carries at most 125 bytes, and c_str() ends the payload at its first NUL.
    impl_->ws.ping(beast::websocket::ping_data(payload.c_str()), ec);
    EXPECT_FALSE(ec) << ec.message();
}

std::vector<std::string> WsClient::pongs() { return impl_->pongs; }

Gateway::Gateway() {
    auto opened = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
    EXPECT_TRUE(opened.has_value());
    db = std::move(*opened);
    // Both clocks read the same time point, so one clock.advance() moves the coordinator and the
    // services together.
    coord->clock = clock.fn();
    coord->qr_key = std::nullopt;
    state.services.db = db;
    state.services.pairing = coord;
    state.services.clock = clock.fn();
    // sub_ is the last member and so is destroyed first, while the mutex and the vector this
    // callback uses still exist.
    sub_ = ipc::subscribe([this](const ipc::Event& e) {
        std::lock_guard lock(events_mutex_);
        events_.push_back(e);
    });
}

// Stops the server while the database, coordinator and events are still alive; a test may already
// have stopped it.
Gateway::~Gateway() { (void)stop_remote_server(state); }

RemoteStatus Gateway::start(std::optional<std::string> base, std::optional<std::string> token, std::string on, std::vector<Route> extra) {
    // Copied here because token is moved into the arguments below.
    token_ = token;
    // A wildcard is no address to connect to, so calls use the loopback address of the same
    // family.
    host = on == "::" ? "::1" : (on == "0.0.0.0" ? "127.0.0.1" : on);
    auto routes = default_routes();
    for (auto& r : extra) routes.push_back(std::move(r));
    auto started = start_gateway(state, {0, std::move(base), std::move(token), on}, std::move(routes));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    return started ? *started : RemoteStatus{};
}

std::uint16_t Gateway::port() { return bound_port(state).value_or(0); }

Reply Gateway::call(const std::string& method, const std::string& target, const Headers& headers, const std::string& body) {
    return request(host, port(), method, target, headers, body);
}

Reply Gateway::post_json(const std::string& target, const nlohmann::json& body, const Headers& headers) {
    Headers all = headers;
    // Added last, so it wins over a Content-Type the caller passed.
    all.emplace_back("Content-Type", "application/json");
    return call("POST", target, all, core::dump_json(body));
}

Reply Gateway::phone(const std::string& method, const std::string& path, const std::optional<std::string>& json) {
    Headers h = bearer(token_.value_or(""));
    if (json) h.emplace_back("Content-Type", "application/json");
    return call(method, "/api/v1" + path, h, json.value_or(""));
}

std::string Gateway::last_audit() {
    // In SQL, || with a null gives null, so COALESCE keeps a missing target or detail from
    // blanking the whole row.
    return scalar(
        "SELECT action || '|' || status || '|' || COALESCE(target, '-') || '|' || COALESCE(detail, '-') FROM remote_audit_log "
        "ORDER BY id DESC LIMIT 1");
}

std::string Gateway::pair(const std::string& name) {
    // The PIN comes straight from the coordinator, but it is confirmed over HTTP at a path without
    // a base prefix.
    auto info = start_pair_session(*coord, std::nullopt);
    EXPECT_TRUE(info.has_value());
    auto reply = post_json("/api/v1/pair/confirm", nlohmann::json{{"pin", info->pin}, {"device_name", name}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json().value("token", "");
}

std::vector<ipc::Event> Gateway::events(const std::string& name) {
    std::lock_guard lock(events_mutex_);
    std::vector<ipc::Event> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

std::string Gateway::scalar(const std::string& sql) { return testing::scalar_text(*db, sql); }

}  // namespace tarnlex::phone_test
