// The server frame against peers that do not belong: a body judged from the head before it is
// read, too many connections that never prove themselves, too slow ones, a flood that runs the
// process out of descriptors, and children that must not inherit a listener.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

#include "ipc/runtime.h"
#include "support/eventually.h"
#include "support/raw_http.h"

namespace tarnlex::http {
namespace {

using testing::eventually;
using testing::RawHttpClient;

struct Watched {
    std::shared_ptr<Server> server;
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
    std::optional<std::string> reason;

    ~Watched() {
        if (!server) return;
        server->stop();
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return stopped; });
    }
    void start(RequestHandler handler, ServerOptions options = {}) {
        auto listener = bind_listener("127.0.0.1", 0);
        ASSERT_TRUE(listener) << listener.error();
        server = Server::start(std::move(*listener), std::move(handler), std::move(options), [this](std::optional<std::string> why) {
            std::lock_guard lock(mutex);
            stopped = true;
            reason = std::move(why);
            cv.notify_all();
        });
    }
};

// Echoes what the handler saw: the body's size and what the head check attached.
RequestHandler echo_sizes(std::atomic<int>& handled) {
    return [&handled](ServerRequest r, ReplySender reply) {
        ++handled;
        const auto* who = std::any_cast<std::string>(&r.admitted);
        std::move(reply).send(ServerReply::text(200, std::to_string(r.body.size()) + " " + (who ? *who : "-")));
    };
}

// A head check: "/open" lets anybody in with 16 bytes of body; "/mine" lets in the bearer of
// "Bearer good" (trusted, with 1 KiB), deciding later on another thread; anything else is 401.
ServerOptions judged_options(std::atomic<int>& judged_heads) {
    ServerOptions options;
    options.body_limit = 64 * 1024 * 1024;
    options.check_head = [&judged_heads](ServerRequest head, HeadSender verdict) {
        ++judged_heads;
        HeadVerdict v;
        if (head.path == "/open") {
            v.body_limit = 16;
            return std::move(verdict).send(std::move(v));
        }
        const auto* auth = head.header("authorization");
        if (head.path == "/mine" && auth && *auth == "Bearer good") {
            std::thread([verdict = std::move(verdict)]() mutable {
                HeadVerdict ok;
                ok.body_limit = 1024;
                ok.trusted = true;
                ok.admitted = std::string("me");
                std::move(verdict).send(std::move(ok));
            }).detach();
            return;
        }
        v.refusal = ServerReply::text(401, "who are you");
        std::move(verdict).send(std::move(v));
    };
    return options;
}

TEST(HttpServerHostilePeers, TheHeadIsJudgedBeforeAnyBodyIsRead) {
    std::atomic<int> handled = 0, heads = 0;
    Watched s;
    s.start(echo_sizes(handled), judged_options(heads));
    const std::string huge = std::to_string(16 * 1024 * 1024);
    struct Case {
        std::string name, head;
        std::string body;  // sent after the answer is read only when the request is let in
        int status;
        std::string answer;
    };
    const std::vector<Case> cases = {
        // A stranger declaring 16 MiB gets 401 at once; the body is never sent, never waited for.
        {"stranger with a huge body", "POST /mine HTTP/1.1\r\nHost: x\r\nContent-Length: " + huge + "\r\n\r\n", "", 401, "who are you"},
        {"wrong token, huge body", "POST /mine HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer bad\r\nContent-Length: " + huge + "\r\n\r\n", "", 401,
         "who are you"},
        {"public route over its small limit", "POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", "", 413, "request body too large"},
        {"public route within it", "POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n", std::string(16, 'a'), 200, "16 -"},
        {"the bearer over the route's limit", "POST /mine HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\nContent-Length: 1025\r\n\r\n", "",
         413, "request body too large"},
        {"the bearer within it, who passed is handed on",
         "POST /mine HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\nContent-Length: 1024\r\n\r\n", std::string(1024, 'b'), 200,
         "1024 me"},
        {"chunked past the route's limit",
         "POST /open HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'c') + "\r\n", "1\r\nd\r\n0\r\n\r\n",
         413, "request body too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpClient client(s.server->port());
        ASSERT_TRUE(client.connected());
        client.write(c.head + c.body);
        auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.answer);
        if (c.status != 200) {
            EXPECT_TRUE(client.closed_by_server());
        }
    }
    EXPECT_EQ(handled, 2);
    EXPECT_EQ(heads, static_cast<int>(cases.size()));
}

// An address's share is a hard cap: its next connection is closed at once. The total makes room
// instead: the oldest idle stranger goes, so idle connections from many addresses never keep a
// newcomer (a paired phone) out.
TEST(HttpServerHostilePeers, UntrustedConnectionsAreCappedPerAddressAndInTotalUntilTheyProveThemselves) {
    std::atomic<int> handled = 0, heads = 0;
    for (const bool per_address : {true, false}) {
        SCOPED_TRACE(per_address ? "per address" : "in total");
        Watched s;
        auto options = judged_options(heads);
        options.untrusted_per_address = per_address ? 3 : 100;
        options.untrusted_connections = per_address ? 100 : 3;
        s.start(echo_sizes(handled), options);
        std::vector<std::unique_ptr<RawHttpClient>> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(std::make_unique<RawHttpClient>(s.server->port()));
            ASSERT_TRUE(eventually([&] { return s.server->untrusted() == held.size(); }));
        }
        RawHttpClient fourth(s.server->port());
        if (per_address) {
            EXPECT_TRUE(fourth.closed_by_server());  // closed as soon as it is taken
        } else {
            EXPECT_TRUE(held[0]->closed_by_server()) << "the oldest idle stranger made room";
            auto open = fourth.request("GET", "/open");
            ASSERT_TRUE(open);
            EXPECT_EQ(open->status, 200);
            held.erase(held.begin());
        }
        EXPECT_EQ(s.server->untrusted(), 3u);
        // One proves itself: it keeps being served, and its place is free.
        auto mine = held[0]->request("POST", "/mine", {{"Authorization", "Bearer good"}}, "x");
        ASSERT_TRUE(mine);
        EXPECT_EQ(mine->status, 200);
        EXPECT_EQ(s.server->untrusted(), 2u);
        RawHttpClient fifth(s.server->port());
        auto open = fifth.request("GET", "/open");
        ASSERT_TRUE(open);
        EXPECT_EQ(open->status, 200);
        // A closed one gives its place back.
        held[1].reset();
        EXPECT_TRUE(eventually([&] { return s.server->untrusted() == 2u; }));
    }
}

TEST(HttpServerHostilePeers, SlowAndSilentStrangersAreClosedAfterTheShortIdleTime) {
    std::atomic<int> handled = 0, heads = 0;
    Watched s;
    auto options = judged_options(heads);
    options.untrusted_idle_timeout = std::chrono::seconds(1);
    s.start(echo_sizes(handled), options);
    RawHttpClient silent(s.server->port());
    RawHttpClient slow(s.server->port());
    slow.write("POST /open HTTP/1.1\r\nHost: x\r\n");  // a head that never ends
    RawHttpClient trusted(s.server->port());
    ASSERT_TRUE(trusted.request("GET", "/mine", {{"Authorization", "Bearer good"}}));
    EXPECT_TRUE(silent.closed_by_server());
    EXPECT_TRUE(slow.closed_by_server());
    EXPECT_TRUE(eventually([&] { return s.server->untrusted() == 0; }));
    // The trusted connection keeps the ordinary idle time.
    auto again = trusted.request("GET", "/mine", {{"Authorization", "Bearer good"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Restores the soft descriptor limit when the test ends, however it ends.
struct LimitGuard {
    rlimit saved{};
    LimitGuard() { ::getrlimit(RLIMIT_NOFILE, &saved); }
    ~LimitGuard() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST(HttpServerHostilePeers, RunningOutOfDescriptorsPausesAcceptingAndServingGoesOn) {
    std::atomic<int> handled = 0;
    Watched s;
    s.start([&](ServerRequest, ReplySender reply) {
        ++handled;
        std::move(reply).send(ServerReply::text(200, "still here"));
    });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s.server->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Every client socket is made before the limit drops, so only the server's accepts meet it.
    constexpr int kBurst = 64;
    std::vector<int> burst;
    for (int i = 0; i < kBurst; ++i) burst.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
        LimitGuard guard;
        rlimit low = guard.saved;
        low.rlim_cur = static_cast<rlim_t>(open_descriptors() + 8);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd : burst) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // The server takes connections until the process has no descriptor left; the rest wait
        // in the queue while its accepts fail.
        ASSERT_TRUE(eventually([] {
            const int fd = ::dup(0);
            if (fd >= 0) ::close(fd);
            return fd < 0 && errno == EMFILE;
        }));
        EXPECT_LT(s.server->connections(), static_cast<std::size_t>(kBurst));
        for (int fd : burst) ::close(fd);
        // Still under the low limit: a new client is served once the burst has gone.
        ASSERT_EQ(::connect(late, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::write(late, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        std::string answer;
        char chunk[4096];
        for (ssize_t n; (n = ::read(late, chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
        ::close(late);
        EXPECT_NE(answer.find("still here"), std::string::npos) << answer;
    }
    EXPECT_TRUE(s.server->accepting());
    std::lock_guard lock(s.mutex);
    EXPECT_FALSE(s.stopped);
}

// Socket inodes of this process's descriptors whose local port is `port`: the listener and the
// connections it accepted.
std::set<ino_t> server_sockets(std::uint16_t port, bool& all_close_on_exec) {
    std::set<ino_t> out;
    all_close_on_exec = true;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.ss_family != AF_INET) continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != port) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0) out.insert(st.st_ino);
        if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) all_close_on_exec = false;
    }
    return out;
}

TEST(HttpServerHostilePeers, ASocketTheAdmitCheckRefusesIsClosedUnreadAndTakesNoPlace) {
    std::atomic<int> handled = 0, heads = 0;
    std::atomic<bool> admit = false;
    std::atomic<int> judged_sockets = 0;
    auto options = judged_options(heads);
    options.untrusted_connections = 1;
    options.admit_socket = [&](int) {
        ++judged_sockets;
        return admit.load();
    };
    Watched s;
    s.start(echo_sizes(handled), std::move(options));
    // More refused peers than the one untrusted place: none of them holds it.
    for (int i = 0; i < 3; ++i) {
        RawHttpClient refused(s.server->port());
        ASSERT_TRUE(refused.connected());
        refused.write("GET /open HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_FALSE(refused.read_reply());
        EXPECT_TRUE(refused.closed_by_server());
    }
    EXPECT_EQ(judged_sockets, 3);
    EXPECT_EQ(heads, 0);
    EXPECT_EQ(handled, 0);
    admit = true;
    RawHttpClient let_in(s.server->port());
    auto reply = let_in.request("GET", "/open");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(handled, 1);
}

TEST(HttpServerHostilePeers, NoChildInheritsAListenerOrAConnectionAndThePortIsFreeAfterStop) {
    std::atomic<int> handled = 0;
    auto s = std::make_unique<Watched>();
    s->start([&](ServerRequest, ReplySender reply) {
        ++handled;
        std::move(reply).send(ServerReply::text(200, "ok"));
    });
    const std::uint16_t port = s->server->port();
    RawHttpClient client(port);
    ASSERT_TRUE(client.request("GET", "/"));
    bool close_on_exec = false;
    const auto ours = server_sockets(port, close_on_exec);
    ASSERT_EQ(ours.size(), 2u);  // the listener and the accepted connection
    EXPECT_TRUE(close_on_exec);

    // A child as WebKit's launcher starts one: through GLib, every descriptor left open.
    gchar* argv[] = {const_cast<gchar*>("/bin/ls"), const_cast<gchar*>("-l"), const_cast<gchar*>("/proc/self/fd"), nullptr};
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_LEAVE_DESCRIPTORS_OPEN, nullptr, nullptr, &out, nullptr, &status, &error))
        << (error ? error->message : "");
    const std::string listing = out ? out : "";
    g_free(out);
    for (ino_t inode : ours) EXPECT_EQ(listing.find("socket:[" + std::to_string(inode) + "]"), std::string::npos) << listing;

    // A long-lived child started while the listener is open holds none of its descriptors and does
    // not keep the port after stop. The spawn returns before the new program has dropped what it
    // must not keep (Linux lets the parent go on before exec closes those), so the child's
    // descriptors are read until they are its own.
    gchar* sleeper[] = {const_cast<gchar*>("/bin/sleep"), const_cast<gchar*>("30"), nullptr};
    GPid pid = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, sleeper, nullptr, static_cast<GSpawnFlags>(G_SPAWN_LEAVE_DESCRIPTORS_OPEN | G_SPAWN_DO_NOT_REAP_CHILD),
                              nullptr, nullptr, &pid, nullptr));
    const auto holds_ours = [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
            for (ino_t inode : ours)
                if (target == "socket:[" + std::to_string(inode) + "]") return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually([&] { return !holds_ours(); }));
    s.reset();
    auto again = bind_listener("127.0.0.1", port);
    ::kill(pid, SIGKILL);
    g_spawn_close_pid(pid);
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
    EXPECT_TRUE(again) << again.error();
}

}  // namespace
}  // namespace tarnlex::http
