/*
 * Accepts connections on a loopback port and gives each one a thread that reads the request head,
 * records it and then refuses it, acknowledges it or relays bytes in both directions. All socket
 * calls block, so the io_context is never run. The accept thread, the session threads and the test
 * share the lists in Impl under one mutex. Shutting down depends on order: sessions are cut off
 * first, then the accept thread is woken and joined, and the sessions are joined last.
 */
#include "support/connect_proxy.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <sstream>
#include <thread>

namespace tarnlex::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ConnectProxy::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread accept_thread;
    mutable std::mutex mu;
    std::vector<ConnectRequest> seen;
    // Holding the sockets here lets the destructor shut them down from another thread and so end a
    // blocked read. It also means that a finished session does not close its socket by itself.
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    std::vector<std::thread> sessions;
    bool stopping = false;

    void track(const std::shared_ptr<tcp::socket>& s) {
        std::lock_guard lock(mu);
        sockets.push_back(s);
    }

    void serve(std::shared_ptr<tcp::socket> client) {
        boost::system::error_code ec;
        asio::streambuf head;
        // This may read beyond the blank line; whatever follows the head stays in the buffer and
        // is passed on once the tunnel stands.
        asio::read_until(*client, head, "\r\n\r\n", ec);
        if (ec) return;
        std::istream in(&head);
        std::string line, method, target;
        std::getline(in, line);
        std::istringstream(line) >> method >> target;
        ConnectRequest r{target, {}};
        // getline strips only the line feed, so the blank line that ends the head reads as a lone
        // carriage return.
        while (std::getline(in, line) && line != "\r") {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            // Header names are case-insensitive, so they are lowered before the comparison. The
            // cast to unsigned char is needed because tolower is undefined for negative values.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
            if (name == "proxy-authorization") r.authorization = value;
        }
        {
            // Recorded before the method and the credentials are looked at, so a request that is
            // turned away also appears in requests().
            std::lock_guard lock(mu);
            seen.push_back(r);
        }
        if (method != "CONNECT") return;
        if (r.authorization.empty()) {
            asio::write(*client, asio::buffer(std::string(
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"stub\"\r\nContent-Length: 0\r\n\r\n")), ec);
            return;
        }
        // Splits at the last colon: api.anthropic.com:443 gives the host api.anthropic.com, which
        // is not loopback and is therefore acknowledged and dropped. A target without a colon
        // takes the same way, so the port is only parsed when there is one.
        const auto colon = target.rfind(':');
        const std::string host = target.substr(0, colon);
        if (host != "127.0.0.1" || colon == std::string::npos) {
            asio::write(*client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
            return;
        }
        auto upstream = std::make_shared<tcp::socket>(io);
        track(upstream);
        upstream->connect(tcp::endpoint(asio::ip::make_address(host),
                                        static_cast<unsigned short>(std::stoi(target.substr(colon + 1)))), ec);
        if (ec) return;
        asio::write(*client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
        // Sends on what the client had already written behind its request head; without this those
        // first bytes would be missing from the tunnel.
        if (head.size() > 0) asio::write(*upstream, head.data(), ec);
        auto pump = [](std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
            char buf[8192];
            boost::system::error_code e;
            for (;;) {
                std::size_t n = from->read_some(asio::buffer(buf), e);
                if (e || asio::write(*to, asio::buffer(buf, n), e) == 0 || e) break;
            }
            // Passes on only the end of this direction, so the other side can still finish its
            // answer.
            to->shutdown(tcp::socket::shutdown_send, e);
        };
        // Each direction blocks on its own read, so one needs a second thread. It is joined before
        // returning because destroying a joinable std::thread ends the program.
        std::thread back(pump, upstream, client);
        pump(client, upstream);
        back.join();
    }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
    // Port 0 lets the system pick a free port, so several proxies can run at once; url() reads the
    // chosen one back.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // The thread holds a plain pointer to Impl, which stays valid because the destructor joins it
    // before impl_ is released.
    impl_->accept_thread = std::thread([impl = impl_.get()] {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(impl->io);
            boost::system::error_code ec;
            impl->acceptor.accept(*socket, ec);
            std::lock_guard lock(impl->mu);
            // Checked under the same lock the destructor uses to set it: a connection is either in
            // the list in time to be shut down, or it is never served.
            if (impl->stopping) return;
            if (ec) continue;
            impl->sockets.push_back(socket);
            impl->sessions.emplace_back([impl, socket] {
                impl->serve(socket);
                // The list keeps the socket open: ended here, the client sees the end at once
                // instead of waiting for its own time-out.
                std::lock_guard lock(impl->mu);
                boost::system::error_code ignored;
                socket->shutdown(tcp::socket::shutdown_both, ignored);
            });
        }
    });
}

ConnectProxy::~ConnectProxy() {
    const auto port = impl_->acceptor.local_endpoint().port();
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
        for (auto& s : impl_->sockets) {
            boost::system::error_code ec;
            s->shutdown(tcp::socket::shutdown_both, ec);
        }
    }
    {
        asio::io_context io;
        tcp::socket poke(io);
        boost::system::error_code ec;
        // The accept call blocks without a time-out, so a throwaway connection wakes it and lets
        // it see the stopping flag.
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    }
    // Joined first, so that no session can be added while the list is walked below. The mutex must
    // not be held here, since both kinds of thread lock it on their way out.
    impl_->accept_thread.join();
    for (auto& t : impl_->sessions) t.join();
}

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

std::vector<ConnectRequest> ConnectProxy::requests() const {
    // Returns a copy made under the lock, so a test can poll while sessions are still adding
    // entries.
    std::lock_guard lock(impl_->mu);
    return impl_->seen;
}

}  // namespace tarnlex::testing
