#include "browser/cdp_peer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <mutex>
#include <thread>

namespace tarnlex::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct CdpPeer::Impl {
    PeerScript script;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    mutable std::mutex mu;
    std::vector<std::string> requests;
    std::vector<std::shared_ptr<ws::stream<tcp::socket>>> held;  // silent connections kept open

    void serve() {
        for (;;) {
            beast::error_code ec;
            tcp::socket sock(ioc);
            acceptor.accept(sock, ec);
            if (ec) return;
            auto stream = std::make_shared<ws::stream<tcp::socket>>(std::move(sock));
            stream->accept(ec);
            if (ec) continue;
            beast::flat_buffer buf;
            stream->read(buf, ec);
            if (ec) continue;
            {
                std::lock_guard lock(mu);
                requests.push_back(beast::buffers_to_string(buf.data()));
            }
            for (const auto& f : script.frames) {
                stream->binary(f.binary);
                stream->write(asio::buffer(f.data), ec);
            }
            if (script.close_after) {
                stream->next_layer().close(ec);
            } else {
                std::lock_guard lock(mu);
                held.push_back(stream);
            }
        }
    }
};

CdpPeer::CdpPeer(PeerScript script) : impl_(std::make_unique<Impl>()) {
    impl_->script = std::move(script);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->thread = std::thread([this] { impl_->serve(); });
}

CdpPeer::~CdpPeer() {
    beast::error_code ec;
    impl_->acceptor.cancel(ec);
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    impl_->acceptor.close(ec);
    impl_->thread.join();
}

std::string CdpPeer::address() const {
    return fmt::format("ws://127.0.0.1:{}/devtools/page/peer", impl_->acceptor.local_endpoint().port());
}

std::vector<std::string> CdpPeer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

PeerScript events_then_reply(int events, const std::string& result) {
    PeerScript s;
    for (int i = 0; i < events; ++i)
        s.frames.push_back({false, fmt::format(R"({{"method":"Network.requestWillBeSent","params":{{"n":{}}}}})", i)});
    s.frames.push_back({false, fmt::format(R"({{"id":1,"result":{}}})", result)});
    return s;
}

}  // namespace tarnlex::testing
