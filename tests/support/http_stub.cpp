/*
 * Serves HTTP with blocking calls: an accept thread gives each connection a session thread, which
 * reads a request, records it, asks the handler and writes the answer until the connection ends.
 * The mutex guards the recorded requests, the sockets, the stopping flag and the adding of
 * sessions. The handler runs outside it, so several connections can be in the handler at the same
 * time.
 */
#include "support/http_stub.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

namespace tarnlex::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpStub::Impl {
    Handler handler;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread accept_thread;
    mutable std::mutex mu;
    std::vector<StubRequest> seen;
    // Kept so that the destructor can shut down a connection whose session is blocked in a read;
    // the session shares ownership.
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    std::vector<std::thread> sessions;
    bool stopping = false;

    void serve(std::shared_ptr<tcp::socket> socket) {
        // Lives as long as the connection, because a read may already take in bytes of the next
        // request.
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request<bhttp::string_body> req;
            beast::error_code ec;
            bhttp::read(*socket, buffer, req, ec);
            if (ec) return;
            StubRequest r;
            r.method = std::string(req.method_string());
            r.target = std::string(req.target());
            for (const auto& field : req) {
                std::string name(field.name_string());
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                // A repeated name keeps its last value here: X-A sent with 1 and then 2 leaves 2
                // under "x-a", while header_list holds both.
                r.headers[name] = std::string(field.value());
                r.header_list.emplace_back(name, std::string(field.value()));
            }
            r.body = req.body();
            {
                std::lock_guard lock(mu);
                seen.push_back(r);
            }
            StubResponse answer = handler(r);
            bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.status), req.version()};
            bool chunked = false;
            for (const auto& [k, v] : answer.headers) {
                // Only noted here, because prepare_payload sets a Content-Length and would undo
                // chunked encoding; it is applied after that call.
                if (beast::iequals(k, "Transfer-Encoding") && beast::iequals(v, "chunked")) chunked = true;
                else res.set(k, v);
            }
            res.body() = std::move(answer.body);
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            if (chunked) res.chunked(true);  // the body goes out without a declared length
            bhttp::write(*socket, res, ec);
            if (ec || !req.keep_alive()) return;
        }
    }
};

HttpStub::HttpStub(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    // Port 0 lets the system pick a free port, which port() reads back from the bound acceptor.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->accept_thread = std::thread([impl = impl_.get()] {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(impl->io);
            beast::error_code ec;
            impl->acceptor.accept(*socket, ec);
            std::lock_guard lock(impl->mu);
            // Checked under the same lock that adds the socket: either the destructor finds the
            // socket and shuts it down, or this loop sees the flag and starts no session.
            if (impl->stopping) return;
            if (ec) continue;
            impl->sockets.push_back(socket);
            impl->sessions.emplace_back([impl, socket] { impl->serve(socket); });
        }
    });
}

HttpStub::~HttpStub() {
    const auto port = this->port();
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
        for (auto& s : impl_->sockets) {
            beast::error_code ec;
            s->shutdown(tcp::socket::shutdown_both, ec);
        }
    }
    // Wake the blocking accept with one last connection.
    {
        asio::io_context io;
        tcp::socket poke(io);
        beast::error_code ec;
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    }
    // Once the accept thread has ended, nothing adds to sessions, so the loop below needs no lock.
    // Holding it there would block a session that still has to record a request.
    impl_->accept_thread.join();
    for (auto& t : impl_->sessions) t.join();
}

unsigned short HttpStub::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpStub::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<StubRequest> HttpStub::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->seen;
}

}  // namespace tarnlex::testing
