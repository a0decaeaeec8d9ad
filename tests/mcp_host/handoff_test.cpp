// A bridge's stdio handed to the endpoint: the built tarnlex-mcp answered as over the private
// route, its stdio given back at an orderly stop and taken up by the bridge where it stopped,
// the session ended with a killed bridge, and peers of the socket that do not belong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "database/database.h"
#include "mcp_host/bridge_child.h"
#include "mcp_host/endpoint_file.h"
#include "mcp_host/fixture.h"
#include "mcp_host/handoff_listener.h"
#include "mcp_host/limits.h"
#include "mcp_server/endpoint_proof.h"
#include "mcp_server/limits.h"
#include "secrets/digest.h"
#include "support/eventually.h"
#include "support/paths.h"

namespace tarnlex::mcp_host {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using tarnlex::testing::eventually;
using testing::BridgeChild;
using testing::HostFixture;

constexpr const char* kHandoffToken = "install-token-of-the-handoff-test";

std::string handoff_rpc_line(int id, const std::string& method, json params = nullptr) {
    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    return core::dump_json(message) + "\n";
}

std::string handoff_call_line(int id, const std::string& tool, json arguments = json::object()) {
    return handoff_rpc_line(id, "tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
}

const std::string kHandoffInitialize =
    handoff_rpc_line(1, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}});

void add_recent_projects(HostFixture& host) {
    for (int i = 0; i < 3; ++i)
        host.exec("INSERT INTO recent_projects (path, last_used, use_count, workspace_id) VALUES (?1, '2025-06-01 10:00:00', 1, 'local')",
                  {fmt::format("/home/u/code/project-{}", i)});
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The audit rows as the route writes them, without their durations.
std::vector<std::string> audit_of(HostFixture& host) {
    std::vector<std::string> rows;
    for (const auto& row : host.audit_rows())
        rows.push_back(fmt::format("{} | {} | {} | {} | {}", row.source, row.tool, row.params, row.verdict.value_or("-"), row.error.value_or("-")));
    return rows;
}

TEST(StdioHandoff, TheBridgeIsAnsweredAndAuditedAsOverThePrivateRoute) {
    HostFixture host;
    add_recent_projects(host);
    host.serve_routes(kHandoffToken);
    host.serve_handoff();
    const std::string input = kHandoffInitialize + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" +
                              handoff_rpc_line(2, "tools/list") + handoff_call_line(3, "recent_projects") +
                              handoff_rpc_line(4, "resources/read", {{"uri", "tarnlex://dashboard"}}) +
                              handoff_rpc_line(5, "resources/read", {{"uri", "tarnlex://nope"}}) +
                              // A call the client cancels before its answer: none comes. (It is one
                              // that goes to the blocking pool: a read answered at once can be
                              // answered before the cancel is read.)
                              handoff_call_line(6, "read_session_transcript", {{"id", "absent"}}) +
                              R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":6}})" "\n" +
                              std::string(mcp_server::limits::kMaxLineBytes + 1, 'x') + "\n" + "garbage\n" +
                              handoff_rpc_line(7, "ping") + handoff_call_line(8, "get_session", {{"id", "absent"}});
    auto run = [&](bool handed) {
        // Handed over, the file's address is one where nothing listens: only the handoff answers.
        const auto file = host.write_endpoint(kHandoffToken, handed, handed ? 1 : 0);
        auto cmd = core::hidden_command((::tarnlex::testing::binary_dir() / "bin" / "tarnlex-mcp").string());
        cmd.env["TARNLEX_RPC_ENDPOINT"] = file.string();
        cmd.stdin_data = input;
        auto out = core::run_hidden(cmd, 120s);
        EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->stderr_data : out.error().message);
        std::multiset<std::string> lines;
        std::istringstream text(out ? out->stdout_data : "");
        for (std::string line; std::getline(text, line);) lines.insert(line);
        return lines;
    };
    const auto over_route = run(false);
    auto audited_over_route = audit_of(host);
    const auto handed = run(true);
    auto audited = audit_of(host);
    // ids 1 to 5, 7 and 8, the too large line and the garbage: the cancelled call has no answer.
    EXPECT_EQ(over_route.size(), 9u);
    EXPECT_EQ(handed, over_route);
    ASSERT_EQ(audited.size(), 2 * audited_over_route.size());
    // The calls of one run overlap: their rows come in any order.
    std::vector<std::string> audited_handed(audited.begin() + static_cast<long>(audited_over_route.size()), audited.end());
    std::sort(audited_handed.begin(), audited_handed.end());
    std::sort(audited_over_route.begin(), audited_over_route.end());
    EXPECT_EQ(audited_handed, audited_over_route);
    for (const auto& row : audited) EXPECT_TRUE(row.starts_with("tarnlex-mcp | ")) << row;
}

// A named token is looked at for every call, on either way to the application: the same audit
// source, and a revoked one refused from the next call on.
TEST(StdioHandoff, ANamedTokenIsCheckedAtEveryCallAsOnTheRoute) {
    std::vector<std::string> answers[2];
    for (const bool handed : {false, true}) {
        SCOPED_TRACE(handed ? "handed over" : "over the route");
        HostFixture host;
        add_recent_projects(host);
        host.exec("INSERT INTO mcp_tokens (id, name, token_hash, revoked) VALUES ('n', 'named', ?1, 0)", {secrets::sha256_hex("tok-named")});
        host.serve_routes(kHandoffToken);
        host.serve_handoff();
        BridgeChild bridge(host.write_endpoint("tok-named", handed));
        ASSERT_TRUE(bridge.send(kHandoffInitialize));
        ASSERT_TRUE(bridge.line());
        if (handed) {
            ASSERT_TRUE(eventually([&] { return host.handoff().served() == 1; }));
        }
        for (int id : {2, 3}) {
            if (id == 3) host.exec("UPDATE mcp_tokens SET revoked = 1 WHERE id = 'n'");
            ASSERT_TRUE(bridge.send(handoff_call_line(id, "recent_projects")));
            auto answer = bridge.line();
            ASSERT_TRUE(answer);
            answers[handed].push_back(*answer);
        }
        EXPECT_NE(answers[handed][0].find("project-2"), std::string::npos) << answers[handed][0];
        EXPECT_NE(answers[handed][1].find("[auth] 无效 token"), std::string::npos) << answers[handed][1];
        const auto rows = host.audit_rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].source, "tarnlex-mcp · token:named");
    }
    EXPECT_EQ(answers[true], answers[false]);
}

// The routes and the handoff served, and a bridge handed over to them, initialized.
struct HandedBridge {
    HostFixture host;
    std::unique_ptr<BridgeChild> child;
    HandedBridge() {
        add_recent_projects(host);
        host.serve_routes(kHandoffToken);
        host.serve_handoff();
        child = std::make_unique<BridgeChild>(host.write_endpoint(kHandoffToken, true));
        EXPECT_TRUE(child->send(kHandoffInitialize));
        auto initialized = child->line();
        EXPECT_TRUE(initialized && initialized->find("serverInfo") != std::string::npos);
        EXPECT_TRUE(eventually([&] { return host.handoff().served() == 1; }));
    }
};

TEST(StdioHandoff, AnOrderlyStopGivesBackWhatWasReadAndTheBridgeGoesOnAfterTheRestart) {
    HandedBridge handed;
    auto& host = handed.host;
    auto& bridge = *handed.child;

    // A call and half of the next one in one write: the application reads both.
    const std::string third = handoff_call_line(3, "recent_projects");
    ASSERT_TRUE(bridge.send(handoff_call_line(2, "recent_projects") + third.substr(0, 20)));
    auto second = bridge.line();
    ASSERT_TRUE(second);
    EXPECT_EQ(core::parse_json(*second)["id"], 2);
    host.handoff().stop();
    EXPECT_EQ(host.handoff().served(), 0u);

    // The application comes back on another port; the bridge finds it there by itself.
    const auto port = host.serve_routes(kHandoffToken);
    host.write_endpoint(kHandoffToken, false, port);
    ASSERT_TRUE(bridge.send(third.substr(20)));
    auto answer = bridge.line();
    ASSERT_TRUE(answer);
    EXPECT_EQ(core::parse_json(*answer)["id"], 3);
    EXPECT_NE(answer->find("project-2"), std::string::npos) << *answer;
    ASSERT_TRUE(bridge.send(handoff_call_line(4, "recent_projects")));
    answer = bridge.line();
    ASSERT_TRUE(answer);
    EXPECT_EQ(core::parse_json(*answer)["id"], 4);
    bridge.close_input();
    EXPECT_FALSE(bridge.line(5s)) << "nothing answered twice";
    auto ended = bridge.exit();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
    std::size_t calls = 0;
    for (const auto& row : host.audit_rows()) calls += row.tool == "recent_projects";
    EXPECT_EQ(calls, 3u);
}

// A call that does not finish within the stop's wait is answered as the bridge answers a call
// whose application went away: its result is unknown, so it is not sent again.
TEST(StdioHandoff, ACallTheStopGivesUpOnIsAnsweredAsStoppedOnce) {
    HandedBridge handed;
    auto& host = handed.host;
    auto& bridge = *handed.child;
    {
        // The call waits for the database the test holds, past the stop's wait.
        auto held = database::lock_read_conn(host.state->db->read());
        ASSERT_TRUE(held);
        ASSERT_TRUE(bridge.send(handoff_call_line(2, "recent_projects")));
        ASSERT_TRUE(eventually([&] { return bridge.unread() == 0; }));
        host.handoff().stop();
        auto answer = bridge.line();
        ASSERT_TRUE(answer);
        const auto reply = core::parse_json(*answer);
        EXPECT_EQ(reply["id"], 2);
        EXPECT_EQ(reply["result"]["isError"], true);
        EXPECT_NE(answer->find("Tarnlex 已停止"), std::string::npos) << *answer;
    }
    ASSERT_TRUE(bridge.send(handoff_call_line(3, "recent_projects")));
    auto answer = bridge.line();
    ASSERT_TRUE(answer);
    EXPECT_EQ(core::parse_json(*answer)["id"], 3);
    EXPECT_NE(answer->find("project-2"), std::string::npos) << *answer;
    bridge.close_input();
    EXPECT_FALSE(bridge.line(5s)) << "the late answer of the call given up is not sent";
    // The call given up goes on once the database is free and writes its row when it ends, which a
    // loaded machine can put after the bridge's end: wait for it. The bridge has ended, so nothing
    // can send the call again.
    const auto calls = [&] {
        std::size_t n = 0;
        for (const auto& row : host.audit_rows()) n += row.tool == "recent_projects";
        return n;
    };
    EXPECT_TRUE(eventually([&] { return calls() >= 2; })) << "the call given up ran, where it was read";
    EXPECT_EQ(calls(), 2u) << "the call given up ran once";
}

TEST(StdioHandoff, TheClientsInputEndingEndsTheBridgeAndAKilledBridgeItsSession) {
    HostFixture host;
    host.serve_routes(kHandoffToken);
    host.serve_handoff();
    const auto before = open_descriptors();
    {
        BridgeChild bridge(host.write_endpoint(kHandoffToken, true, 1));
        ASSERT_TRUE(bridge.send(kHandoffInitialize));
        ASSERT_TRUE(bridge.line());
        ASSERT_TRUE(eventually([&] { return host.handoff().served() == 1; }));
        bridge.close_input();
        auto ended = bridge.exit();
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->code, 0);
        EXPECT_TRUE(eventually([&] { return host.handoff().served() == 0; }));
    }
    {
        BridgeChild bridge(host.write_endpoint(kHandoffToken, true, 1));
        ASSERT_TRUE(bridge.send(kHandoffInitialize));
        ASSERT_TRUE(bridge.line());
        ASSERT_TRUE(eventually([&] { return host.handoff().served() == 1; }));
        bridge.kill();
        EXPECT_TRUE(eventually([&] { return host.handoff().served() == 0; }));
        // The application's copy of the client's output closed with the session: the client
        // sees its end.
        EXPECT_FALSE(bridge.line());
    }
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }));
}

// The wire as a peer speaks it, with whatever descriptors it sends along.
class HandoffPeer {
public:
    explicit HandoffPeer(const fs::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~HandoffPeer() { ::close(fd_); }
    bool connected() const { return connected_; }

    bool send(const std::string& text, std::vector<int> fds = {}) {
        iovec part{const_cast<char*>(text.data()), text.size()};
        std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)) + 1);
        msghdr msg{};
        msg.msg_iov = &part;
        msg.msg_iovlen = 1;
        if (!fds.empty()) {
            msg.msg_control = control.data();
            msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
            cmsghdr* header = CMSG_FIRSTHDR(&msg);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
            std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
        }
        return ::sendmsg(fd_, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // The next line, or none once the application closed the connection (within the limit).
    std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
        auto read = testing::read_line(fd_, buffer_, limit);
        timed_out_ = read.timed_out;
        return read.line;
    }
    // Closed by the application within the limit, whatever it sent before.
    bool closed(std::chrono::milliseconds limit = 10s) {
        while (line(limit)) {
        }
        return !std::exchange(timed_out_, false);
    }
    // The challenge sent and the proof checked.
    bool proved() {
        const auto challenge = *mcp_server::new_challenge();
        if (!send(core::dump_json(json{{"challenge", challenge}}) + "\n")) return false;
        auto proof = line();
        return proof && core::parse_json(*proof).value("proof", "") == mcp_server::endpoint_proof(testing::kTestProofKey, challenge);
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool timed_out_ = false;
    std::string buffer_;
};

std::string hello(const std::string& token) {
    return core::dump_json(json{{"token", token}, {"source", "tarnlex-mcp"}, {"name", "tarnlex"}}) + "\n";
}

// Both ends of a pipe per descriptor a peer sends; the test's copies close with it.
struct SentPipes {
    std::vector<int> sent, kept;
    explicit SentPipes(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            int p[2];
            EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
            sent.push_back(p[0]);
            kept.push_back(p[1]);
        }
    }
    ~SentPipes() {
        for (int fd : sent) ::close(fd);
        for (int fd : kept) ::close(fd);
    }
};

TEST(StdioHandoff, PeersThatDoNotBelongAreClosedAndTheServedOnesGoOn) {
    HostFixture host;
    host.serve_routes(kHandoffToken);
    {
        // A crashed run's socket file is still there: the next run replaces it.
        const auto stale_path = *handoff_socket_path(*host.state);
        const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, stale_path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    const auto socket = host.serve_handoff();
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // One bridge served throughout.
    BridgeChild served(host.write_endpoint(kHandoffToken, true, 1));
    ASSERT_TRUE(served.send(kHandoffInitialize));
    ASSERT_TRUE(served.line());
    ASSERT_TRUE(eventually([&] { return host.handoff().served() == 1; }));
    // A read first: the database's read connection opens its log at its first read (a refused
    // peer's token is looked up there), and keeps it open as long as the connection lives.
    ASSERT_TRUE(served.send(handoff_call_line(100, "recent_projects")));
    ASSERT_TRUE(served.line());
    const auto before = open_descriptors();

    struct Case {
        const char* name;
        std::function<void(HandoffPeer&)> act;
    };
    const std::vector<Case> cases = {
        {"sends nothing", [](HandoffPeer&) {}},
        {"sends garbage", [](HandoffPeer& p) { p.send("garbage\n"); }},
        {"sends a line past the bound", [](HandoffPeer& p) { p.send(std::string(mcp_server::limits::kHandoffLineBytes + 1, 'x')); }},
        {"trickles its challenge", [](HandoffPeer& p) {
             // A byte whenever the application has said nothing for a while: only a deadline
             // over the whole handshake ends it.
             const std::string line = core::dump_json(json{{"challenge", std::string(64, 'a')}});
             for (char c : line) {
                 pollfd poll_fd{p.fd(), POLLIN, 0};
                 if (::poll(&poll_fd, 1, 100) != 0) return;
                 p.send(std::string(1, c));
             }
         }},
        {"sends a descriptor with each byte of its challenge", [](HandoffPeer& p) {
             // Each byte comes in a read of its own with its descriptor: the first is one too many,
             // so the application closes at once instead of collecting them until the line ends
             // (its handshake bound would end it only after some fifteen of these).
             SentPipes pipes(1);
             const std::string line = core::dump_json(json{{"challenge", std::string(64, 'a')}});
             std::size_t sent = 0;
             for (char c : line) {
                 pollfd poll_fd{p.fd(), POLLIN, 0};
                 if (::poll(&poll_fd, 1, 100) != 0 || !p.send(std::string(1, c), pipes.sent)) break;
                 ++sent;
             }
             EXPECT_LE(sent, 5u) << "the application went on taking descriptors";
         }},
        {"sends descriptors with its challenge", [](HandoffPeer& p) {
             SentPipes pipes(2);
             p.send(core::dump_json(json{{"challenge", std::string(64, 'a')}}) + "\n", pipes.sent);
         }},
        {"gives a wrong token", [](HandoffPeer& p) {
             SentPipes pipes(2);
             if (p.proved()) p.send(hello("not-the-token"), pipes.sent);
         }},
        {"sends no descriptor", [](HandoffPeer& p) {
             if (p.proved()) p.send(hello(kHandoffToken));
         }},
        {"sends one descriptor", [](HandoffPeer& p) {
             SentPipes pipes(1);
             if (p.proved()) p.send(hello(kHandoffToken), pipes.sent);
         }},
        {"sends three descriptors", [](HandoffPeer& p) {
             SentPipes pipes(3);
             if (p.proved()) p.send(hello(kHandoffToken), pipes.sent);
         }},
        {"sends more than the hello", [](HandoffPeer& p) {
             SentPipes pipes(2);
             if (p.proved()) p.send(hello(kHandoffToken) + "more\n", pipes.sent);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandoffPeer peer(socket);
        ASSERT_TRUE(peer.connected());
        c.act(peer);
        EXPECT_TRUE(peer.closed()) << "the application kept the connection open";
    }

    // Past the cap of handshakes at once, the others are closed as they come.
    std::vector<std::unique_ptr<HandoffPeer>> idle;
    for (std::size_t i = 0; i < limits::kHandoffHandshakes; ++i) idle.push_back(std::make_unique<HandoffPeer>(socket));
    // The idle ones hold every place once the application has taken them.
    ASSERT_TRUE(eventually([&] {
        HandoffPeer extra(socket);
        return extra.closed(200ms);
    }));
    for (auto& peer : idle) EXPECT_TRUE(peer->closed());
    idle.clear();

    // The served bridge went on meanwhile, and nothing a refused peer sent stayed open.
    ASSERT_TRUE(served.send(handoff_rpc_line(2, "ping")));
    auto pong = served.line();
    ASSERT_TRUE(pong);
    EXPECT_EQ(core::parse_json(*pong)["id"], 2);
    EXPECT_EQ(host.handoff().served(), 1u);
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }));
}

// Something else on the socket the endpoint file names, for one connection: the bridge finds
// nothing, meets a peer that cannot prove this run, or is taken by an application that then
// goes without a word.
class StandIn {
public:
    enum class Kind { Nothing, WrongProof, GoesSilently };
    StandIn(const fs::path& path, Kind kind) : path_(path) {
        if (kind == Kind::Nothing) return;
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        thread_ = std::thread([this, kind] { serve(kind); });
    }
    ~StandIn() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    // What came after the proof: a hello would have carried the token.
    bool hello_seen() {
        if (thread_.joinable()) thread_.join();
        return hello_seen_;
    }

private:
    void serve(Kind kind) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 30'000) <= 0) return;
        const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string got;
        auto line = [&]() -> std::string {
            char chunk[4096];
            for (;;) {
                if (const auto end = got.find('\n'); end != std::string::npos) {
                    std::string out = got.substr(0, end);
                    got.erase(0, end + 1);
                    return out;
                }
                pollfd q{peer, POLLIN, 0};
                if (::poll(&q, 1, 10'000) <= 0) return "";
                // The descriptors sent along are this process's now; they close as the peer goes.
                alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
                iovec part{chunk, sizeof chunk};
                msghdr msg{};
                msg.msg_iov = &part;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                const ssize_t n = ::recvmsg(peer, &msg, MSG_CMSG_CLOEXEC);
                if (n <= 0) return "";
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
                    for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                        int fd;
                        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                        received_.push_back(fd);
                    }
                got.append(chunk, static_cast<std::size_t>(n));
            }
        };
        const auto challenge = core::parse_json(line()).value("challenge", "");
        const auto proof = kind == Kind::WrongProof ? mcp_server::endpoint_proof("another run's key", challenge)
                                                    : mcp_server::endpoint_proof(testing::kTestProofKey, challenge);
        const std::string answer = core::dump_json(json{{"proof", proof}}) + "\n";
        (void)::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
        hello_seen_ = !line().empty();
        if (kind == Kind::GoesSilently && hello_seen_) (void)::send(peer, "{\"ok\":true}\n", 12, MSG_NOSIGNAL);
        for (int fd : received_) ::close(fd);
        ::close(peer);
    }

    fs::path path_;
    int fd_ = -1;
    std::thread thread_;
    std::vector<int> received_;
    bool hello_seen_ = false;
};

TEST(StdioHandoff, WithoutAnApplicationToTakeItTheBridgeServesOverTheRoute) {
    struct Case {
        const char* name;
        StandIn::Kind kind;
        bool hello;  // whether the token went to the stand-in
    };
    for (const auto& c : std::vector<Case>{{"nothing listens", StandIn::Kind::Nothing, false},
                                           {"a peer that cannot prove this run", StandIn::Kind::WrongProof, false},
                                           {"an application that goes without a word", StandIn::Kind::GoesSilently, true}}) {
        SCOPED_TRACE(c.name);
        HostFixture host;
        add_recent_projects(host);
        const auto port = host.serve_routes(kHandoffToken);
        const auto socket = host.dir() / "stand-in.sock";
        StandIn stand_in(socket, c.kind);
        const auto file = endpoint_file_path(*host.state);
        ASSERT_TRUE(write_endpoint_file(*host.state, rpc_url_of(port), mcp_url_of(port), kHandoffToken, std::string(testing::kTestProofKey), socket));
        BridgeChild bridge(file);
        ASSERT_TRUE(bridge.send(kHandoffInitialize + handoff_call_line(2, "recent_projects")));
        std::set<int> ids;
        for (int i = 0; i < 2; ++i) {
            auto answer = bridge.line();
            ASSERT_TRUE(answer);
            const int id = core::parse_json(*answer)["id"].get<int>();
            ids.insert(id);
            if (id == 2) {
                EXPECT_NE(answer->find("project-2"), std::string::npos) << *answer;
            }
        }
        EXPECT_EQ(ids, (std::set<int>{1, 2}));
        if (c.kind != StandIn::Kind::Nothing) {
            EXPECT_EQ(stand_in.hello_seen(), c.hello);
        }
    }
}

// What the bridge writes from a stop on, read to its end: the ids answered, and whether each line
// is a whole answer and how many say the application stopped.
struct Drained {
    std::multiset<int> ids;
    std::size_t broken = 0, stopped = 0;
};
Drained drain(BridgeChild& bridge) {
    Drained drained;
    while (auto line = bridge.line()) {
        const auto reply = core::parse_json(*line);
        if (reply.is_discarded() || !reply.is_object() || !reply.contains("id") || !reply["id"].is_number_integer()) {
            ++drained.broken;
            continue;
        }
        drained.ids.insert(reply["id"].get<int>());
        drained.stopped += line->find("Tarnlex 已停止") != std::string::npos;
    }
    return drained;
}

// A stop while the client does not read: the answers not yet written, the rest of one being
// written among them, reach it whole and once, before the bridge's own, whether its input goes
// on or had ended.
TEST(StdioHandoff, AnOrderlyStopGivesBackTheAnswersNotYetWrittenWhole) {
    for (const bool input_ended : {false, true}) {
        SCOPED_TRACE(input_ended ? "input ended" : "input goes on");
        HandedBridge handed;
        auto& bridge = *handed.child;
        ASSERT_TRUE(bridge.shrink_output(4096));
        // Each list of tools is larger than the pipe holds.
        ASSERT_TRUE(bridge.send(handoff_rpc_line(2, "tools/list") + handoff_rpc_line(3, "tools/list") + handoff_rpc_line(4, "tools/list")));
        ASSERT_TRUE(eventually([&] { return bridge.unread() == 0; }));
        if (input_ended) bridge.close_input();
        ASSERT_TRUE(eventually([&] { return bridge.unread_output() == 4096; }));
        handed.host.handoff().stop();
        std::multiset<int> expected{2, 3, 4};
        if (!input_ended) {
            ASSERT_TRUE(bridge.send(handoff_rpc_line(5, "ping")));
            bridge.close_input();
            expected.insert(5);
        }
        const auto drained = drain(bridge);
        EXPECT_EQ(drained.broken, 0u);
        EXPECT_EQ(drained.ids, expected);
        const auto ended = bridge.exit();
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->code, 0);
    }
}

// Reads answered at once to a client that does not read: what the pipe does not take waits, and
// each answer reaches the client whole and once when it reads again.
TEST(StdioHandoff, AnswersGivenAtOnceWaitWholeForAClientThatDoesNotRead) {
    HandedBridge handed;
    auto& bridge = *handed.child;
    for (int i = 0; i < 20; ++i)
        handed.host.exec("INSERT INTO sessions (id, title, project_path, provider_id) VALUES (?1, ?2, '/p', 'claude-code')",
                         {fmt::format("s-{}", i), std::string(300, static_cast<char>('a' + i))});
    ASSERT_TRUE(bridge.shrink_output(4096));
    // Listings larger than the pipe holds, which go out in pieces, among answers of a few bytes.
    ASSERT_TRUE(bridge.send(handoff_call_line(1, "list_sessions")));
    const auto listing = bridge.line();
    ASSERT_TRUE(listing);
    ASSERT_GT(listing->size(), 4096u);
    std::string burst;
    std::multiset<int> expected;
    for (int id = 2; id < 200; ++id) {
        burst += handoff_call_line(id, id % 3 ? "recent_projects" : "list_sessions");
        expected.insert(id);
    }
    ASSERT_TRUE(bridge.send(burst));
    ASSERT_TRUE(eventually([&] { return bridge.unread() == 0; }));
    bridge.close_input();
    const auto drained = drain(bridge);
    EXPECT_EQ(drained.broken, 0u);
    EXPECT_EQ(drained.ids, expected);
}

// Many calls in one write start no more than the cap at once: a stop gives up only those, the
// rest go back unread and the bridge serves them; each is answered once and runs once.
TEST(StdioHandoff, CallsInOneWriteStartNoMoreThanTheCapAtOnce) {
    HandedBridge handed;
    auto& host = handed.host;
    auto& bridge = *handed.child;
    constexpr int kCalls = 200;
    std::string burst;
    std::multiset<int> expected;
    for (int id = 2; id < 2 + kCalls; ++id) {
        burst += handoff_call_line(id, "recent_projects");
        expected.insert(id);
    }
    {
        // The calls wait for the database the test holds: those started are in flight at the stop.
        auto held = database::lock_read_conn(host.state->db->read());
        ASSERT_TRUE(held);
        ASSERT_TRUE(bridge.send(burst));
        ASSERT_TRUE(eventually([&] { return bridge.unread() == 0; }));
        host.handoff().stop();
    }
    bridge.close_input();
    const auto drained = drain(bridge);
    EXPECT_EQ(drained.broken, 0u);
    EXPECT_EQ(drained.ids, expected);
    EXPECT_GT(drained.stopped, 0u);
    EXPECT_LE(drained.stopped, mcp_server::limits::kHandedCalls);
    // Those given up finish in the application meanwhile.
    EXPECT_TRUE(eventually([&] {
        std::size_t calls = 0;
        for (const auto& row : host.audit_rows()) calls += row.tool == "recent_projects";
        return calls == static_cast<std::size_t>(kCalls);
    }));
}

}  // namespace
}  // namespace tarnlex::mcp_host
