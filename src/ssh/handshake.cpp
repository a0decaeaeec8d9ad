/*
 * Turns a host name and port into a connected libssh session, and later logs that session in.
 * handshake() repeats attempt(), in which connect_tcp finds an address that accepts, new_session
 * puts a libssh session on that socket, and ssh_connect is driven until the host key can be
 * hashed. The session comes back unauthenticated together with its fingerprint, so a caller can
 * check the key before authenticate() sends any credentials. Socket and session are both
 * non-blocking: waits on the socket go through wait_fd, where cancel and deadline are noticed.
 */
#include "ssh/handshake.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "core/say.h"
#include "ssh/limits.h"
#include "ssh/private_key.h"

namespace tarnlex::ssh {

namespace {
constexpr std::string_view kHandshakeLogTarget = "tarnlex_lib::ssh::pool";

using Clock = std::chrono::steady_clock;

// Ready means only that there is something to look at, which may be a failure; the other two
// values mean the wait was given up.
enum class WaitEnd { Ready, Cancelled, TimedOut };

// Waits for fd to be ready (events), checking cancel every poll step, until the deadline.
WaitEnd wait_fd(int fd, short events, Clock::time_point deadline, const CancelCheck& cancel) {
    while (true) {
        // Cancel is tested before the deadline, so when both hold the result is Cancelled and the
        // user sees no time-out error.
        if (cancel && cancel()) return WaitEnd::Cancelled;
        auto now = Clock::now();
        if (now >= deadline) return WaitEnd::TimedOut;
        auto step = std::min<Clock::duration>(deadline - now, limits::kCancelPoll);
        pollfd p{fd, events, 0};
        // Rounded up because poll takes whole milliseconds: 0.4 ms left would truncate to 0, and
        // the loop would spin until the deadline.
        int rc = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count()));
        if (rc > 0) return WaitEnd::Ready;
        if (rc < 0 && errno != EINTR) return WaitEnd::Ready;  // the next call reports the error
    }
}

// Sleeps until the deadline unless cancelled first.
bool sleep_unless_cancelled(Clock::time_point until, const CancelCheck& cancel) {
    while (Clock::now() < until) {
        if (cancel && cancel()) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), limits::kCancelPoll));
    }
    // Catches a cancel that came during the last sleep, or when the deadline had already passed
    // and the loop never ran.
    return !(cancel && cancel());
}

// A non-negative fd is an open socket that the receiver must close or hand on. With fd at -1,
// error holds a text only while end is Ready; a cancel or time-out leaves it empty.
struct TcpResult {
    int fd = -1;
    WaitEnd end = WaitEnd::Ready;
    std::string error;
};

// Resolves hostname and tries each address in turn, non-blocking so a cancel is seen at once.
TcpResult connect_tcp(const std::string& hostname, std::uint16_t port, Clock::time_point deadline,
                      const CancelCheck& cancel) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    auto service = std::to_string(port);
    if (int rc = getaddrinfo(hostname.c_str(), service.c_str(), &hints, &list); rc != 0) {
        return {-1, WaitEnd::Ready, fmt::format("failed to lookup address information: {}", gai_strerror(rc))};
    }
    // Survives only if the address list is empty; otherwise each address that fails overwrites it,
    // so the caller gets the reason of the last one tried.
    std::string last_error = "could not resolve to any address";
    for (auto* ai = list; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last_error = std::strerror(errno);
            continue;
        }
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        // On a non-blocking socket EINPROGRESS means the connect is under way; any other error
        // rules out this address alone.
        if (rc != 0 && errno != EINPROGRESS) {
            last_error = std::strerror(errno);
            ::close(fd);
            continue;
        }
        if (rc != 0) {
            auto end = wait_fd(fd, POLLOUT, deadline, cancel);
            // The deadline spans all addresses, so a time-out here ends the whole search, as a
            // cancel does, and does not move on to the next address.
            if (end != WaitEnd::Ready) {
                ::close(fd);
                freeaddrinfo(list);
                return {-1, end, {}};
            }
            int err = 0;
            socklen_t len = sizeof err;
            // A socket turns writable when its connect finishes either way, so the real result
            // must be fetched from SO_ERROR; 0 means connected.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                last_error = std::strerror(err);
                ::close(fd);
                continue;
            }
        }
        freeaddrinfo(list);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return {fd, WaitEnd::Ready, {}};
    }
    freeaddrinfo(list);
    return {-1, WaitEnd::Ready, last_error};
}

// Client settings for one attempt; libssh must read no user configuration or known-hosts file,
// since host keys are pinned by the pool alone.
SessionHandle new_session(const std::string& hostname, std::uint16_t port, int fd) {
    SessionHandle s(ssh_new());
    if (!s) return s;
    // ssh_options_set takes untyped pointers and reads the port as an unsigned int, so the 16-bit
    // value is widened first. The other option variables likewise have the exact types libssh
    // reads.
    unsigned int p = port;
    bool no = false;
    int nodelay = 0;
    std::uint64_t rekey_bytes = limits::kRekeyBytes;
    std::uint32_t rekey_seconds = limits::kRekeySeconds;
    socket_t sock = fd;
    ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s.get(), SSH_OPTIONS_HOST, hostname.c_str());
    ssh_options_set(s.get(), SSH_OPTIONS_PORT, &p);
    ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s.get(), SSH_OPTIONS_NODELAY, &nodelay);
    ssh_options_set(s.get(), SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
    ssh_options_set(s.get(), SSH_OPTIONS_REKEY_TIME, &rekey_seconds);
    // Gives libssh the socket that is already connected, so ssh_connect opens none of its own and
    // the cancellable connect above is the one used.
    ssh_options_set(s.get(), SSH_OPTIONS_FD, &sock);
    // Without this ssh_connect and the authentication calls would block inside libssh, where
    // neither cancel nor the deadline is checked.
    ssh_set_blocking(s.get(), 0);
    return s;
}

// Gives nullopt if any step fails. The key, the hash and the text are separate libssh allocations,
// each released by its own function; the text is copied into out before it is freed.
std::optional<std::string> server_fingerprint(ssh_session s) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) return std::nullopt;
    unsigned char* hash = nullptr;
    size_t len = 0;
    std::optional<std::string> out;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == SSH_OK) {
        if (char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len)) {
            out = text;
            ssh_string_free_char(text);
        }
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(key);
    return out;
}

// text is set only when end is Ready, meaning the attempt failed by itself and was not given up.
struct AttemptError {
    WaitEnd end = WaitEnd::Ready;
    std::string text;
};

// One attempt from TCP connect to fingerprint, all under the same deadline: if connecting takes 15
// s of a 20 s limit, 5 s remain for the key exchange.
std::expected<HandshakeOutcome, AttemptError> attempt(const std::string& hostname, std::uint16_t port,
                                                      Clock::time_point deadline, const CancelCheck& cancel) {
    auto tcp = connect_tcp(hostname, port, deadline, cancel);
    if (tcp.fd < 0) return std::unexpected(AttemptError{tcp.end, tcp.error});
    SessionHandle s = new_session(hostname, port, tcp.fd);
    if (!s) {
        ::close(tcp.fd);
        return std::unexpected(AttemptError{WaitEnd::Ready, "ssh_new failed"});
    }
    while (true) {
        // Each call resumes the exchange where the previous one stopped; a result other than OK or
        // ERROR means it has to wait for the socket.
        int rc = ssh_connect(s.get());
        if (rc == SSH_OK) break;
        if (rc == SSH_ERROR) return std::unexpected(AttemptError{WaitEnd::Ready, ssh_get_error(s.get())});
        short events = POLLIN;
        // Writability is asked for only while libssh has unsent data. An idle socket is nearly
        // always writable, so asking each time would make poll return at once and the loop spin.
        if (ssh_get_poll_flags(s.get()) & SSH_WRITE_PENDING) events |= POLLOUT;
        auto end = wait_fd(tcp.fd, events, deadline, cancel);
        if (end != WaitEnd::Ready) return std::unexpected(AttemptError{end, {}});
    }
    auto fingerprint = server_fingerprint(s.get());
    // A marker, not a text for users: handshake() compares it exactly and puts its own message in
    // place, so both spellings must stay the same.
    if (!fingerprint) return std::unexpected(AttemptError{WaitEnd::Ready, "__NO_FINGERPRINT__"});
    return HandshakeOutcome{std::move(s), std::move(*fingerprint), std::make_shared<RouteTable>()};
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // of UTF-8 text can be where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Runs a libssh authentication call until it answers, checking cancel between polls.
std::expected<int, WaitEnd> run_auth(ssh_session s, const CancelCheck& cancel, const std::function<int()>& call) {
    while (true) {
        int rc = call();
        if (rc != SSH_AUTH_AGAIN) return rc;
        short events = POLLIN;
        if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) events |= POLLOUT;
        // There is no deadline here, so the only ways out are an answer from libssh or a cancel.
        auto end = wait_fd(ssh_get_fd(s), events, Clock::time_point::max(), cancel);
        if (end == WaitEnd::Cancelled) return std::unexpected(end);
    }
}

}  // namespace

HandshakeTiming default_handshake_timing() { return {limits::kHandshakeTimeout, limits::kHandshakeBackoffBase}; }

bool is_transient_handshake_error(std::string_view text) {
    auto t = lower(text);
    // The text is lower-cased first, so needles must be lower case. "Connection reset by peer"
    // matches "reset" and is retried; "Connection refused" matches none and fails at once.
    for (std::string_view needle : {"reset", "10054", "broken pipe", "unexpected eof", "early eof", "connection closed"}) {
        if (t.find(needle) != std::string::npos) return true;
    }
    // libssh's wording of a peer that hung up during the exchange.
    return t.find("socket error: disconnected") != std::string::npos;
}

Fallible<HandshakeOutcome> handshake(std::string_view host_id, const std::string& hostname, std::uint16_t port,
                                     const CancelCheck& cancel, const HandshakeTiming& timing) {
    std::string last;
    for (int n = 1; n <= limits::kHandshakeAttempts; ++n) {
        if (cancel && cancel()) return std::unexpected(std::string(kConnectCancelled));
        // The deadline is computed anew for each attempt, so time spent on earlier attempts and
        // pauses does not count against it.
        auto result = attempt(hostname, port, Clock::now() + timing.timeout, cancel);
        if (result) return std::move(*result);
        auto& err = result.error();
        if (err.end == WaitEnd::Cancelled) {
            core::log::info(kHandshakeLogTarget, "[ssh] {} 握手期间收到取消，放弃本次连接", host_id);
            return std::unexpected(std::string(kConnectCancelled));
        }
        // A time-out is final and is not retried, so a silent host costs one time-out, not three.
        if (err.end == WaitEnd::TimedOut) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(timing.timeout).count();
            return std::unexpected(core::say("ssh.connect_timed_out",
                                             "连接超时（{seconds}s）：无法连到 {host}:{port}，请检查主机地址、端口与防火墙设置",
                                             {std::to_string(secs), hostname, std::to_string(port)}));
        }
        if (err.text == "__NO_FINGERPRINT__") return std::unexpected(core::say("ssh.no_fingerprint", "未捕获到服务器指纹（handler 未被调用）"));
        last = err.text;
        if (!is_transient_handshake_error(last)) return std::unexpected(core::say("ssh.handshake_failed", "SSH 握手失败: {reason}", {last}));
        if (n < limits::kHandshakeAttempts) {
            // With the default base of 400 ms the pause is 400 ms after attempt 1 and 800 ms after
            // attempt 2; the last attempt is followed by none.
            auto delay = timing.backoff_base * (1 << (n - 1));
            core::log::warn(kHandshakeLogTarget, "[ssh] {} 握手瞬时失败(第{}/{}次): {} — {}ms 后重试", host_id, n, limits::kHandshakeAttempts,
                      last, delay.count());
            if (!sleep_unless_cancelled(Clock::now() + delay, cancel)) {
                core::log::info(kHandshakeLogTarget, "[ssh] {} 重试退避期间收到取消", host_id);
                return std::unexpected(std::string(kConnectCancelled));
            }
        }
    }
    // Reached only when every attempt failed with a transient error; last holds the reason of the
    // final one.
    return std::unexpected(core::say(
        "ssh.handshake_interrupted",
        "SSH 握手被服务器中断（{reason}）。常见原因：服务器 sshd 连接限流(MaxStartups)、刚重启、或被云安全组/防火墙/fail2ban "
        "拦截。已自动重试仍失败，请稍后再试；若持续，请在云控制台放行你的 IP 访问 22 端口，或检查服务器 sshd / fail2ban。",
        {last}));
}

Fallible<void> authenticate(SessionHandle& session, const std::string& username, const SshAuth& auth,
                            const CancelCheck& cancel) {
    ssh_session s = session.get();
    if (std::holds_alternative<AgentAuth>(auth)) {
        return std::unexpected(core::say("ssh.agent_unsupported", "Agent 认证尚未实现（待后续接入 libssh ssh_userauth_agent）"));
    }
    if (auto* pw = std::get_if<PasswordAuth>(&auth)) {
        auto rc = run_auth(s, cancel, [&] { return ssh_userauth_password(s, username.c_str(), pw->password.c_str()); });
        if (!rc) return std::unexpected(std::string(kConnectCancelled));
        if (*rc == SSH_AUTH_SUCCESS) return {};
        // Partial means the server accepted this method but demands a further one. Only one method
        // is tried per call, so it is reported like a denial.
        if (*rc == SSH_AUTH_DENIED || *rc == SSH_AUTH_PARTIAL)
            return std::unexpected(core::say("ssh.password_denied", "SSH 密码认证被服务器拒绝（用户名 {user} 或密码错误）", {username}));
        return std::unexpected(core::say("ssh.password_failed", "密码认证失败: {reason}", {ssh_get_error(s)}));
    }
    const auto& key_auth = std::get<KeyAuth>(auth);
    // The key object must outlive run_auth, whose callback uses it again on each repeated call.
    auto key = load_private_key(key_auth.private_key_path, key_auth.passphrase);
    if (!key) return std::unexpected(core::say("ssh.key_load_failed", "加载私钥失败 ({path}): {reason}", {key_auth.private_key_path, key.error()}));
    // libssh picks the RSA signature hash from the server's "server-sig-algs" itself.
    auto rc = run_auth(s, cancel, [&] { return ssh_userauth_publickey(s, username.c_str(), key->get()); });
    if (!rc) return std::unexpected(std::string(kConnectCancelled));
    if (*rc == SSH_AUTH_SUCCESS) return {};
    if (*rc == SSH_AUTH_DENIED || *rc == SSH_AUTH_PARTIAL)
        return std::unexpected(core::say("ssh.key_denied", "SSH 公钥认证被服务器拒绝（用户名 {user} 可能错误）", {username}));
    return std::unexpected(core::say("ssh.key_failed", "公钥认证失败: {reason}", {ssh_get_error(s)}));
}

}  // namespace tarnlex::ssh
