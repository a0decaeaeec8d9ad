// A bound listener: close-on-exec and non-blocking from its first moment.
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "http/server_frame.h"
#include "ipc/runtime_asio.h"

namespace tarnlex::http {

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::uint16_t Listener::port() const {
    beast::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

Fallible<Listener> bind_listener(std::string_view host, std::uint16_t port, ListenOptions options) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::unexpected(ec.message());
    // Never destroyed, as the runtime's pools: a server may still stop on it at exit.
    static auto* own_thread = new asio::thread_pool(1);
    asio::any_io_executor pool = options.own_thread ? own_thread->get_executor() : ipc::runtime_pool().get_executor();
    // The acceptor's own strand: stop() closes it from another thread.
    auto impl = std::make_unique<Listener::Impl>(Listener::Impl{tcp::acceptor(asio::make_strand(pool)), pool});
    auto& acceptor = impl->acceptor;
    const tcp::endpoint endpoint(address, port);
    // Close-on-exec from its first moment (Asio opens without it): a child forked meanwhile on
    // another thread never holds the listener. Non-blocking, since accept_close_on_exec takes
    // connections itself once the listener turns readable.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return std::unexpected(beast::error_code(errno, asio::error::get_system_category()).message());
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) ::close(fd);
    if (!ec) acceptor.non_blocking(true, ec);
    // Linux still refuses a port another socket listens on; this only lets a restart bind
    // while the old connections sit in TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(!options.dual_stack), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(options.backlog.value_or(int{asio::socket_base::max_listen_connections}), ec);
    if (ec) return std::unexpected(ec.message());
    return Listener(std::move(impl));
}

}  // namespace tarnlex::http
