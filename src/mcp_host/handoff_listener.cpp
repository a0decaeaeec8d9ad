#include "mcp_host/handoff_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "core/private_temp.h"
#include "ipc/runtime_asio.h"
#include "mcp_host/auth.h"
#include "mcp_host/endpoint_file.h"
#include "mcp_host/handed_stdio.h"
#include "mcp_host/in_process_call.h"
#include "mcp_host/limits.h"
#include "mcp_server/endpoint_proof.h"
#include "mcp_server/limits.h"
#include "pty/endpoint.h"
#include "secrets/digest.h"

namespace tarnlex::mcp_host {

namespace asio = boost::asio;
using nlohmann::json;
using Socket = asio::local::stream_protocol::socket;

struct HandoffListener::Shared {
    asio::strand<asio::any_io_executor> strand = asio::make_strand(ipc::runtime_pool());
    asio::local::stream_protocol::acceptor acceptor{strand};
    std::shared_ptr<const RouteState> route;
    std::size_t handshakes = 0;  // on the strand
    mutable std::mutex lock;
    std::condition_variable all_given_back;
    bool stopped = false;
    std::map<const HandedStdio*, std::shared_ptr<HandedStdio>> served;
};

namespace {

using Shared = HandoffListener::Shared;

// Closes the descriptors a peer sent that are not kept.
struct ReceivedFds {
    std::vector<int> fds;
    ~ReceivedFds() {
        for (int fd : fds) ::close(fd);
    }
    std::vector<int> take() { return std::exchange(fds, {}); }
};

// The handshake's reads: lines of at most the wire's bound in all, with the descriptors sent
// along; every read shares one deadline, kept by closing the socket.
class HandshakeReader {
public:
    explicit HandshakeReader(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}

    // The next line as JSON (discarded when it is none); none when the peer went, overran the
    // bound or the descriptors did not fit.
    asio::awaitable<std::optional<json>> line() {
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                auto message = core::parse_json(std::string_view(buffer_).substr(0, end));
                buffer_.erase(0, end + 1);
                co_return message;
            }
            if (!co_await fill()) co_return std::nullopt;
        }
    }
    bool drained() const { return buffer_.empty(); }
    ReceivedFds fds;
    // Descriptors the handshake takes so far: none before the proof, the two of the hello after it.
    // Any more and the peer is dropped at once, so it cannot fill the application's table.
    std::size_t allowed_fds = 0;

private:
    asio::awaitable<bool> fill() {
        for (;;) {
            if (total_ >= mcp_server::limits::kHandoffLineBytes) co_return false;
            auto [ec] = co_await socket_->async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return false;
            char chunk[4096];
            iovec part{chunk, std::min(sizeof chunk, mcp_server::limits::kHandoffLineBytes - total_)};
            alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
            msghdr msg{};
            msg.msg_iov = &part;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t got = ::recvmsg(socket_->native_handle(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    fds.fds.push_back(fd);
                }
            }
            // Descriptors that did not fit were closed by the system: such a hello is refused.
            if (got <= 0 || (msg.msg_flags & MSG_CTRUNC) != 0 || fds.fds.size() > allowed_fds) co_return false;
            total_ += static_cast<std::size_t>(got);
            buffer_.append(chunk, static_cast<std::size_t>(got));
            co_return true;
        }
    }

    std::shared_ptr<Socket> socket_;
    std::string buffer_;
    std::size_t total_ = 0;
};

std::optional<std::string> text_of(const json& message, const char* key) {
    if (!message.is_object()) return std::nullopt;
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The bridge's hello as the route would take the same call: a token it admits (looked up on the
// blocking pool, as a named token is in the database), else none.
asio::awaitable<std::optional<HandoffHello>> admitted(const Shared& shared, const json& message) {
    auto token = text_of(message, "token");
    auto source = text_of(message, "source");
    auto name = text_of(message, "name");
    const bool no_caller = !message.contains("caller_session_id");
    auto caller = text_of(message, "caller_session_id");
    if (!token || !source || !name || (!no_caller && !caller)) co_return std::nullopt;
    HandoffHello hello{*token, *source, caller, *name};
    if (is_install_token(*shared.route, hello.token)) co_return hello;
    RpcReq probe{"", nullptr, hello.source, hello.caller_session_id, nullptr};
    const InProcessRun check = [route = shared.route, token = hello.token](RpcReq call, EnvelopeDone done) {
        done(json(resolve_rpc_caller(*route, token, call).has_value()));
    };
    const auto passed = co_await call_on_blocking_pool(check, std::move(probe));
    if (!passed || *passed != json(true)) co_return std::nullopt;
    co_return hello;
}

asio::awaitable<bool> send_line(Socket& socket, const json& message) {
    const std::string text = core::dump_json(message) + "\n";
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

void serve(const std::shared_ptr<Shared>& shared, HandoffHello hello, int control, std::vector<int> fds) {
    std::weak_ptr<Shared> weak = shared;
    auto slot = std::make_shared<const HandedStdio*>(nullptr);
    std::lock_guard guard(shared->lock);
    auto served = serve_handed_stdio(shared->route, std::move(hello), control, fds[0], fds[1], [weak, slot] {
        auto alive = weak.lock();
        if (!alive) return;
        std::lock_guard ended(alive->lock);
        alive->served.erase(*slot);
        alive->all_given_back.notify_all();
    });
    *slot = served.get();
    // Taken while the run stopped: it goes back at once.
    if (shared->stopped) return served->give_back([] {});
    shared->served.emplace(served.get(), served);
}

asio::awaitable<void> handshake(std::shared_ptr<Shared> shared, std::shared_ptr<Socket> socket) {
    struct Count {
        Shared& shared;
        ~Count() { --shared.handshakes; }
    } count{*shared};
    asio::steady_timer deadline(shared->strand);
    deadline.expires_after(limits::kHandoffAcceptBound);
    deadline.async_wait([socket](boost::system::error_code ec) {
        boost::system::error_code ignored;
        if (!ec) socket->close(ignored);
    });
    HandshakeReader reader(socket);
    const auto ask = co_await reader.line();
    const auto challenge = ask ? text_of(*ask, "challenge") : std::nullopt;
    // Descriptors come only with the hello, after the proof.
    if (!challenge || !mcp_server::is_challenge(*challenge) || !reader.fds.fds.empty()) co_return;
    // Made before the co_await: g++ 12 fails on a literal in a temporary held across one.
    const json proof = {{"proof", mcp_server::endpoint_proof(shared->route->proof_key, *challenge)}};
    if (!co_await send_line(*socket, proof)) co_return;
    reader.allowed_fds = 2;
    const auto hello_message = co_await reader.line();
    if (!hello_message || reader.fds.fds.size() != 2 || !reader.drained()) co_return;
    auto hello = co_await admitted(*shared, *hello_message);
    if (!hello || !socket->is_open()) co_return;
    {
        std::lock_guard guard(shared->lock);
        if (shared->stopped) co_return;
    }
    const json accepted = {{"ok", true}};
    if (!co_await send_line(*socket, accepted)) co_return;
    deadline.cancel();
    boost::system::error_code ec;
    const int control = socket->release(ec);
    if (ec) co_return;
    serve(shared, std::move(*hello), control, reader.fds.take());
}

asio::awaitable<void> accept_loop(std::shared_ptr<Shared> shared) {
    for (;;) {
        auto [waited] = co_await shared->acceptor.async_wait(asio::local::stream_protocol::acceptor::wait_read,
                                                             asio::as_tuple(asio::use_awaitable));
        if (waited == asio::error::operation_aborted || !shared->acceptor.is_open()) co_return;
        // Close-on-exec from the start: a child started meanwhile must not keep a bridge's
        // connection open past the application.
        const int fd = ::accept4(shared->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        const int failure = fd < 0 ? errno : 0;
        if (failure == EAGAIN || failure == EINTR || failure == ECONNABORTED) continue;
        boost::system::error_code ec(failure, boost::system::system_category());
        Socket peer(shared->strand);
        if (fd >= 0) peer.assign(asio::local::stream_protocol(), fd, ec);
        if (ec) {
            if (fd >= 0 && !peer.is_open()) ::close(fd);
            // Out of descriptors, say: the next try after a pause, not in a loop.
            asio::steady_timer pause(shared->strand, std::chrono::milliseconds(100));
            (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        bool room;
        {
            std::lock_guard guard(shared->lock);
            room = shared->served.size() < limits::kHandedStdios;
        }
        // Past the caps, and for a peer of another user, the connection closes here.
        if (!room || shared->handshakes >= limits::kHandoffHandshakes || !pty::rpc::check_peer(peer.native_handle())) continue;
        ++shared->handshakes;
        asio::co_spawn(shared->strand, handshake(shared, std::make_shared<Socket>(std::move(peer))), asio::detached);
    }
}

}  // namespace

Fallible<std::filesystem::path> handoff_socket_path(const startup::AppState& state) {
    const auto runtime = TRY(pty::rpc::socket_dir());
    const auto dir = runtime / fmt::format("mcp-{}", secrets::sha256_hex(endpoint_file_path(state).string()).substr(0, 16));
    TRY(core::ensure_private_dir(dir));
    return dir / "stdio.sock";
}

HandoffListener::HandoffListener(std::filesystem::path path, std::shared_ptr<Shared> shared)
    : path_(std::move(path)), shared_(std::move(shared)) {}

Fallible<std::unique_ptr<HandoffListener>> HandoffListener::listen(std::filesystem::path path) {
    const int fd = TRY(pty::rpc::listen_endpoint(path));
    auto shared = std::make_shared<Shared>();
    boost::system::error_code ec;
    shared->acceptor.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::unexpected(ec.message());
    }
    // Accepted by hand (accept4, close-on-exec) once it is ready: never waited on.
    shared->acceptor.non_blocking(true, ec);
    // A client that closed its end of a handed pipe must not end the application with a signal.
    core::ignore_sigpipe_once();
    return std::unique_ptr<HandoffListener>(new HandoffListener(std::move(path), std::move(shared)));
}

HandoffListener::~HandoffListener() { stop(); }

void HandoffListener::start(std::shared_ptr<const RouteState> route) {
    asio::post(shared_->strand, [shared = shared_, route = std::move(route)]() mutable {
        shared->route = std::move(route);
        asio::co_spawn(shared->strand, accept_loop(shared), asio::detached);
    });
}

void HandoffListener::stop() {
    std::vector<std::shared_ptr<HandedStdio>> served;
    {
        std::lock_guard guard(shared_->lock);
        if (shared_->stopped) return;
        shared_->stopped = true;
        for (auto& [key, stdio] : shared_->served) served.push_back(stdio);
    }
    // The socket and its folder go with the run (the next run makes them again).
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    std::filesystem::remove(path_.parent_path(), ignored);
    asio::post(shared_->strand, [shared = shared_] {
        boost::system::error_code closed;
        shared->acceptor.close(closed);
    });
    for (auto& stdio : served) stdio->give_back([] {});
    // Each stdio ends within its own bounded waits; this wait only keeps a stuck one from
    // holding the application's stop.
    std::unique_lock lock(shared_->lock);
    shared_->all_given_back.wait_for(lock, 3 * limits::kHandedStdioStopWait, [&] { return shared_->served.empty(); });
}

std::size_t HandoffListener::served() const {
    std::lock_guard guard(shared_->lock);
    return shared_->served.size();
}

}  // namespace tarnlex::mcp_host
