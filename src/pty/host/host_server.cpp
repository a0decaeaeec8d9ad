#include "pty/host/host_server.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fmt/format.h>
#include <malloc.h>
#include <map>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/log.h"
#include "pty/endpoint.h"
#include "pty/frame_io.h"
#include "pty/host/host_session.h"
#include "pty/pty_backend.h"

namespace tarnlex::pty::host {
namespace {

constexpr const char* kHostServerLogTarget = "tarnlex_pty_host";
using namespace pty::rpc;

class Host;


// One client connection: a reader thread that answers requests in order, and a writer thread
// that sends the replies and, between them, the output of every subscribed session.
class Client final : public Watcher, public std::enable_shared_from_this<Client> {
public:
    Client(Host& host, int fd) : host_(host), fd_(fd) {}
    ~Client() override {
        ::close(fd_);
        // The last reference may go on a session's own thread; freeing a session joins its
        // threads, so the sessions are let go elsewhere.
        if (!subs_.empty()) std::thread([subs = std::move(subs_)] {}).detach();
    }
    void start();
    void wake() override {
        {
            std::lock_guard lock(mu_);
            dirty_ = true;
        }
        cv_.notify_one();
    }
    void close_connection() { ::shutdown(fd_, SHUT_RDWR); }

private:
    struct Sub {
        std::shared_ptr<HostSession> session;
        std::uint64_t cursor = 0;
        std::optional<std::uint64_t> read_to;  // paced: what the client's reader has taken
    };
    void reader_loop();
    void writer_loop();
    void reply(const PtyResponse& r);
    void handle(PtyRequest&& request);

    Host& host_;
    int fd_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Bytes> replies_;
    std::map<std::string, Sub> subs_;
    bool dirty_ = false;
    bool closing_ = false;
};

class Host {
public:
    explicit Host(const HostOptions& o) : options_(o), started_(std::chrono::steady_clock::now()) {}

    std::shared_ptr<HostSession> find(const std::string& id) {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(id);
        return it == sessions_.end() ? nullptr : it->second;
    }
    PtyResponse spawn(const request::Spawn& r) {
        if (auto ok = pty::check_screen_size(r.cols, r.rows); !ok) return response::Err{ok.error()};
        std::lock_guard lock(spawn_mu_);  // one spawn at a time keeps the id check and insert together
        if (find(r.session_id)) return response::Err{fmt::format("session already exists: {}", r.session_id)};
        auto s = HostSession::start(r, options_.ring_bytes, [this](const std::string& id) { ended(id); });
        if (!s) return response::Err{s.error()};
        std::lock_guard lock2(mu_);
        sessions_[r.session_id] = *s;
        core::log::info(kHostServerLogTarget, "[pty-host] spawned session={} pid={}", r.session_id, (*s)->pid());
        return response::SpawnOk{r.session_id, (*s)->pid(), false};
    }
    PtyResponse kill(const std::string& id) {
        std::shared_ptr<HostSession> s;
        {
            std::lock_guard lock(mu_);
            auto it = sessions_.find(id);
            if (it == sessions_.end()) return response::Err{fmt::format("session {} not found", id)};
            s = std::move(it->second);
            sessions_.erase(it);
        }
        s->kill();
        return response::Ok{};
    }
    response::Sessions list() {
        std::vector<std::shared_ptr<HostSession>> all;
        {
            std::lock_guard lock(mu_);
            for (auto& [id, s] : sessions_) all.push_back(s);
        }
        response::Sessions out;
        for (auto& s : all) out.sessions.push_back(s->info());
        return out;
    }
    std::uint64_t uptime() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count());
    }
    void request_shutdown() {
        stop_.store(true);
        ::shutdown(listen_fd_, SHUT_RDWR);
    }
    int serve();

private:
    // Ended sessions stay listed for a while; the oldest go once too many have piled up.
    void ended(const std::string& id) {
        std::lock_guard lock(mu_);
        ended_.push_back(id);
        while (ended_.size() > pty::limits::kHostEndedSessionsKept) {
            auto it = sessions_.find(ended_.front());
            if (it != sessions_.end() && !it->second->info().alive) {
                // Destroying the session joins its threads, one of which is calling us: defer it.
                std::thread([s = std::move(it->second)]() mutable { s.reset(); }).detach();
                sessions_.erase(it);
            }
            ended_.pop_front();
        }
    }

    HostOptions options_;
    std::chrono::steady_clock::time_point started_;
    std::mutex mu_;
    std::mutex spawn_mu_;
    std::map<std::string, std::shared_ptr<HostSession>> sessions_;
    std::deque<std::string> ended_;
    std::atomic<bool> stop_{false};
    int listen_fd_ = -1;
    friend class Client;
};

void Client::start() {
    auto self = shared_from_this();
    std::thread([self] {
        pthread_setname_np(pthread_self(), "pty-conn-read");
        self->reader_loop();
    }).detach();
    std::thread([self] {
        pthread_setname_np(pthread_self(), "pty-conn-write");
        self->writer_loop();
    }).detach();
}

void Client::reply(const PtyResponse& r) {
    Bytes payload = encode_response(r);
    if (payload.size() > pty::limits::kMaxFrameBytes) {
        // Never a frame the client must refuse; the request is answered with the reason instead.
        core::log::warn(kHostServerLogTarget, "[pty-host] reply of {} bytes is over the frame limit; answering with an error", payload.size());
        payload = encode_response(response::Err{fmt::format("reply too large: {} bytes", payload.size())});
    }
    {
        std::lock_guard lock(mu_);
        replies_.push_back(std::move(payload));
    }
    cv_.notify_one();
}

void Client::reader_loop() {
    FdReader reader(fd_);
    std::string error;
    for (;;) {
        std::uint8_t head[4];
        if (reader.read_exact(head, 4, std::nullopt, error) != FdReader::Status::Ok) break;
        std::uint32_t len = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
        if (len > pty::limits::kMaxFrameBytes) {
            core::log::warn(kHostServerLogTarget, "[pty-host] frame too large: {} bytes; closing the connection", len);
            break;
        }
        Bytes payload(len);
        if (reader.read_exact(payload.data(), len, std::nullopt, error) != FdReader::Status::Ok) break;
        auto request = decode_request(payload.data(), payload.size());
        if (!request) {
            // Without a request id the reply order would be lost; the connection ends instead.
            core::log::warn(kHostServerLogTarget, "[pty-host] undecodable request ({}); closing the connection", request.error());
            break;
        }
        handle(std::move(*request));
    }
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    cv_.notify_one();
}

void Client::handle(PtyRequest&& request) {
    auto session_or_err = [&](const std::string& id) -> std::shared_ptr<HostSession> {
        auto s = host_.find(id);
        if (!s) reply(response::Err{fmt::format("session {} not found", id)});
        return s;
    };
    auto ok_or_err = [&](const Fallible<void>& r) {
        if (r) reply(response::Ok{});
        else reply(response::Err{r.error()});
    };
    std::visit(
        [&](auto&& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, request::Hello>) {
                reply(response::Welcome{pty::limits::kProtocolVersion, pty::limits::kServerName});
            } else if constexpr (std::is_same_v<T, request::Spawn>) {
                reply(host_.spawn(r));
            } else if constexpr (std::is_same_v<T, request::Write>) {
                if (auto s = session_or_err(r.session_id)) ok_or_err(s->write(r.data));
            } else if constexpr (std::is_same_v<T, request::Resize>) {
                if (auto ok = pty::check_screen_size(r.cols, r.rows); !ok) reply(response::Err{ok.error()});
                else if (auto s = session_or_err(r.session_id)) ok_or_err(s->resize(r.cols, r.rows));
            } else if constexpr (std::is_same_v<T, request::Kill>) {
                reply(host_.kill(r.session_id));
            } else if constexpr (std::is_same_v<T, request::Subscribe>) {
                auto s = host_.find(r.session_id);
                if (!s) return;  // no reply to subscribe, ever
                std::uint64_t from = r.from_offset ? *r.from_offset : s->info().ring_oldest_offset;
                {
                    std::lock_guard lock(mu_);
                    subs_[r.session_id] = Sub{s, from, std::nullopt};
                    dirty_ = true;
                    s->hold(this, std::nullopt);
                }
                s->add_watcher(shared_from_this());
                cv_.notify_one();
            } else if constexpr (std::is_same_v<T, request::Pace>) {
                {
                    // The hold is set under the lock the writer moves the cursor under: set after
                    // it, a cursor read before a push would hold the ring at bytes already sent,
                    // and the program would wait for room that no later push frees.
                    std::lock_guard lock(mu_);
                    // A closing connection has let its holds go and must not take one again.
                    if (closing_) return;
                    auto it = subs_.find(r.session_id);
                    if (it == subs_.end()) return;  // no reply to pace either
                    Sub& sub = it->second;
                    sub.read_to = r.read_to;
                    sub.session->hold(this, r.read_to ? std::optional(sub.cursor) : std::nullopt);
                    dirty_ = true;
                }
                cv_.notify_one();
            } else if constexpr (std::is_same_v<T, request::Snapshot>) {
                if (auto s = session_or_err(r.session_id)) {
                    auto snap = s->snapshot(r.include_history, pty::limits::kMaxSnapshotBytes);
                    if (snap) reply(*snap);
                    else reply(response::Err{snap.error()});
                }
            } else if constexpr (std::is_same_v<T, request::ResetScreen>) {
                if (auto s = session_or_err(r.session_id)) ok_or_err(s->reset_screen());
            } else if constexpr (std::is_same_v<T, request::ListSessions>) {
                reply(host_.list());
            } else if constexpr (std::is_same_v<T, request::Ping>) {
                reply(response::Pong{host_.uptime()});
            } else if constexpr (std::is_same_v<T, request::Shutdown>) {
                reply(response::Ok{});
                host_.request_shutdown();
            }
        },
        request);
}

void Client::writer_loop() {
    Bytes data;  // output of one push, sent from here; its room is kept between pushes
    std::unique_lock lock(mu_);
    for (;;) {
        if (!replies_.empty()) {
            Bytes frame = std::move(replies_.front());
            replies_.pop_front();
            lock.unlock();
            bool sent = write_frame(fd_, frame).has_value();
            lock.lock();
            if (!sent) break;
            continue;
        }
        if (closing_) break;
        // Output of subscribed sessions, at most one push per session per pass.
        dirty_ = false;
        bool sent_any = false;
        for (auto it = subs_.begin(); it != subs_.end(); ++it) {
            auto& [id, sub] = *it;
            std::size_t most = pty::limits::kHostPushBytes;
            if (sub.read_to) {
                const std::uint64_t limit = *sub.read_to + pty::limits::kPacedPushWindowBytes;
                if (sub.cursor >= limit) continue;  // a window ahead of the reader already
                most = static_cast<std::size_t>(std::min<std::uint64_t>(most, limit - sub.cursor));
            }
            auto pull = sub.session->pull(sub.cursor, most, data);
            std::vector<Bytes> frames;
            if (pull.gap) frames.push_back(encode_response(*pull.gap));
            bool exited = false;
            Bytes output_head;
            if (!data.empty()) {
                sub.cursor = pull.offset + data.size();
                output_head = encode_output_head(id, pull.offset, data.size());
            } else {
                sub.cursor = pull.offset;
                if (pull.exit_code) {
                    exited = true;
                    frames.push_back(encode_response(response::Exited{id, *pull.exit_code}));
                }
            }
            if (sub.read_to) sub.session->hold(this, sub.cursor);
            if (frames.empty() && output_head.empty()) continue;
            sent_any = true;
            // After its exit this connection lets the session go, so an ended session is freed.
            std::shared_ptr<HostSession> ended;
            if (exited) {
                ended = std::move(sub.session);
                subs_.erase(it);
            }
            lock.unlock();
            bool ok = true;
            for (auto& f : frames) ok = ok && write_frame(fd_, f).has_value();
            if (!output_head.empty()) ok = ok && write_frame(fd_, output_head, data).has_value();
            if (ended) {
                ended->exit_delivered(this);
                ended.reset();
            }
            lock.lock();
            if (!ok) {
                closing_ = true;
                break;
            }
            break;  // subs_ may have changed while unlocked; start a new pass
        }
        if (closing_) break;
        if (!sent_any) cv_.wait(lock, [&] { return dirty_ || closing_ || !replies_.empty(); });
    }
    closing_ = true;
    // A connection gone holds no program back.
    for (auto& [id, sub] : subs_)
        if (sub.session) sub.session->hold(this, std::nullopt);
    lock.unlock();
    close_connection();
}

int Host::serve() {
    auto fd = listen_endpoint(options_.socket_path);
    if (!fd) {
        core::log::error(kHostServerLogTarget, "[pty-host] cannot listen on {}: {}", options_.socket_path.string(), fd.error());
        return 1;
    }
    listen_fd_ = *fd;
    core::log::info(kHostServerLogTarget, "[pty-host] listening on {}", options_.socket_path.string());
    std::vector<std::weak_ptr<Client>> clients;
    while (!stop_.load()) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;
        }
        if (auto ok = check_peer(c); !ok) {
            core::log::warn(kHostServerLogTarget, "[pty-host] refused a client: {}", ok.error());
            ::close(c);
            continue;
        }
        // Output goes out in frames of up to a megabyte: a send buffer that holds a few of them
        // lets the writer go on while the client reads, instead of waiting on it every few KB.
        const int sndbuf = static_cast<int>(pty::limits::kHostSendBuffer);
        ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        auto client = std::make_shared<Client>(*this, c);
        client->start();
        std::erase_if(clients, [](const auto& w) { return w.expired(); });
        clients.push_back(client);
    }
    ::close(listen_fd_);
    ::unlink(options_.socket_path.c_str());
    for (auto& w : clients)
        if (auto c = w.lock()) c->close_connection();
    std::map<std::string, std::shared_ptr<HostSession>> sessions;
    {
        std::lock_guard lock(mu_);
        sessions.swap(sessions_);
    }
    for (auto& [id, s] : sessions) s->kill();
    sessions.clear();
    core::log::info(kHostServerLogTarget, "[pty-host] stopped");
    return 0;
}

}  // namespace

void run_host(const HostOptions& options) {
    // SIGTERM and SIGINT are taken by a thread of their own and end the host cleanly.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // Rings and screens are large blocks: a fixed threshold keeps them mapped apart, so freeing
    // an ended session gives its memory back to the system.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Never freed: detached connection threads may still touch it while the process ends.
    auto* host = new Host(options);
    std::thread([host, set] {
        int sig = 0;
        sigwait(&set, &sig);
        host->request_shutdown();
    }).detach();
    int rc = host->serve();
    std::fflush(nullptr);
    ::_exit(rc);
}

}  // namespace tarnlex::pty::host
