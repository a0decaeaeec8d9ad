#include "mcp_server/handoff.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/json_utils.h"
#include "mcp_server/endpoint_proof.h"
#include "mcp_server/limits.h"
#include "mcp_server/rpc_bridge.h"
#include "pty/endpoint.h"
#include "secrets/digest.h"

namespace tarnlex::mcp_server::handoff {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// A descriptor that can be waited for and read by another process as this one would: the
// application reads a pipe or a socket; a file or a terminal stays with the bridge.
bool can_hand(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd() const { return fd_; }

    // Sends the whole line (and the descriptors with its first byte).
    bool send_line(const json& message, const int* fds = nullptr, std::size_t count = 0) {
        std::string text = core::dump_json(message, -1, core::JsonText::utf8_replaced) + "\n";
        std::string_view rest = text;
        if (count > 0) {
            iovec part{const_cast<char*>(rest.data()), rest.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
            msghdr msg{};
            msg.msg_iov = &part;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
            cmsghdr* header = CMSG_FIRSTHDR(&msg);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(count * sizeof(int));
            std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
            ssize_t sent;
            do sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
            while (sent < 0 && errno == EINTR);
            if (sent <= 0) return false;
            rest.remove_prefix(static_cast<std::size_t>(sent));
        }
        while (!rest.empty()) {
            const ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && errno == EAGAIN && wait(POLLOUT, std::nullopt)) continue;
            if (sent <= 0) return false;
            rest.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    // The next line as JSON (discarded when it is none), by the deadline if one is given; none
    // when the connection ended, failed or the line grew past the bound.
    std::optional<json> read_line(std::optional<Clock::time_point> deadline) {
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                auto message = core::parse_json(std::string_view(buffer_).substr(0, end));
                buffer_.erase(0, end + 1);
                return message;
            }
            if (buffer_.size() > limits::kHandoffLineBytes || !fill(deadline)) return std::nullopt;
        }
    }
    // Exactly n bytes after the last line read.
    std::optional<std::string> read_bytes(std::size_t n) {
        while (buffer_.size() < n)
            if (!fill(std::nullopt)) return std::nullopt;
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }

private:
    bool wait(short events, std::optional<Clock::time_point> deadline) {
        for (;;) {
            int timeout = -1;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                if (left <= 0) return false;
                timeout = static_cast<int>(left);
            }
            pollfd p{fd_, events, 0};
            const int ready = ::poll(&p, 1, timeout);
            if (ready < 0 && errno == EINTR) continue;
            return ready > 0;
        }
    }
    bool fill(std::optional<Clock::time_point> deadline) {
        char chunk[16 * 1024];
        for (;;) {
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(got));
                return true;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN && wait(POLLIN, deadline)) continue;
            return false;
        }
    }

    int fd_;
    std::string buffer_;
};

std::string text_of(const std::optional<json>& message, const char* key) {
    if (!message || !message->is_object()) return {};
    auto it = message->find(key);
    return it != message->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A connection to the socket whose peer is this user, else none.
std::unique_ptr<Connection> connect_to(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return nullptr;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking: a listener whose queue is full refuses at once instead of holding the start.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    auto connection = std::make_unique<Connection>(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return nullptr;
    if (!pty::rpc::check_peer(fd)) return nullptr;
    return connection;
}

// The descriptors' status flags: the application's reads and writes may leave them non-blocking,
// and the bridge's own transport needs them as they were.
struct KeptModes {
    int in, out, in_mode, out_mode;
    ~KeptModes() {
        if (in_mode >= 0) ::fcntl(in, F_SETFL, in_mode);
        if (out_mode >= 0) ::fcntl(out, F_SETFL, out_mode);
    }
};

}  // namespace

std::optional<Ended> hand_over(RpcBridge& bridge, std::string_view name, int in, int out) {
    if (!can_hand(in) || !can_hand(out)) return std::nullopt;
    auto target = bridge.endpoint(false);
    if (!target || target->stdio_socket.empty()) return std::nullopt;
    auto connection = connect_to(target->stdio_socket);
    if (!connection) return std::nullopt;
    const auto deadline = Clock::now() + limits::kHandoffHandshake;
    const auto challenge = new_challenge();
    if (!challenge || !connection->send_line({{"challenge", *challenge}})) return std::nullopt;
    // Worked out while the application works out its own (a first digest sets up OpenSSL).
    const auto expected = endpoint_proof(target->proof_key, *challenge);
    if (!secrets::constant_time_equal(expected, text_of(connection->read_line(deadline), "proof"))) return std::nullopt;
    const auto& config = bridge.config();
    json hello = {{"token", target->token}, {"source", config.source}, {"name", name}};
    if (config.caller_session_id) hello["caller_session_id"] = *config.caller_session_id;
    KeptModes modes{in, out, ::fcntl(in, F_GETFL), ::fcntl(out, F_GETFL)};
    const int fds[] = {in, out};
    if (!connection->send_line(hello, fds, 2)) return std::nullopt;
    auto accepted = connection->read_line(deadline);
    if (!accepted || !accepted->is_object() || accepted->value("ok", json()) != json(true)) return std::nullopt;

    // Handed over: from here the bridge only waits for the end, however long the session lasts.
    auto end = connection->read_line(std::nullopt);
    const auto how = text_of(end, "end");
    // The bytes a member counts, read after the line; none when they do not come.
    auto counted = [&](const char* key, std::size_t bound) -> std::optional<std::string> {
        const auto size = end->value(key, json(0));
        if (!size.is_number_unsigned() || size.get<std::size_t>() > bound) return std::nullopt;
        return connection->read_bytes(size.get<std::size_t>());
    };
    if (how == "done")
        if (auto unsent = counted("unsent", limits::kHandoffUnsentBytes)) return Ended{true, {}, false, std::move(*unsent)};
    if (how == "resume") {
        const bool dropping = end->value("dropping", json()) == json(true);
        if (auto rest = counted("rest", limits::kHandoffRestBytes))
            if (auto unsent = counted("unsent", limits::kHandoffUnsentBytes)) return Ended{false, std::move(*rest), dropping, std::move(*unsent)};
    }
    // The application went without a word (it crashed): what it had read is lost with it.
    return Ended{false, {}};
}

}  // namespace tarnlex::mcp_server::handoff
