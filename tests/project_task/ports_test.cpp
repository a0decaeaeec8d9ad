// Port checks and port kills against real servers on loopback: the owner found through its
// socket and killed with its children, and every case where a kill must not happen.
#include <gtest/gtest.h>

#include <algorithm>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "core/files.h"
#include "core/long_lived_child.h"
#include "project_task/ports.h"
#include "project_task/task_suite.h"
#include "support/paths.h"
#include "support/ports.h"
#include "support/process_state.h"

namespace tarnlex::project_task {
namespace {

using test::eventually;

// python3's http.server on loopback, started by sh with a sleeping child beside it.
class HttpServer {
public:
    HttpServer() : port_(testing::free_loopback_port()), dir_() {
        core::Command cmd;
        cmd.program = "sh";
        cmd.args = {"-c", fmt::format("sleep 600 & echo $! > '{}'; exec python3 -m http.server {} --bind 127.0.0.1",
                                      (dir_ / "child.pid").string(), port_)};
        cmd.cwd = dir_.path();
        auto pid = core::spawn_long_lived(cmd, {true, false});
        if (!pid) throw std::runtime_error(pid.error());
        pid_ = *pid;
        eventually([&] { return check_port_listening(port_); });
        auto text = core::read_file(dir_ / "child.pid");
        child_ = text ? static_cast<pid_t>(std::atol(text->c_str())) : 0;
    }
    ~HttpServer() {
        core::stop_child(pid_, std::chrono::milliseconds(0));
        if (child_ > 0 && testing::process_running(child_)) ::kill(child_, SIGKILL);
    }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    pid_t child() const { return child_; }

private:
    std::uint16_t port_;
    testing::TempDir dir_;
    pid_t pid_ = 0;
    pid_t child_ = 0;
};

// A fixture script run by python3 with a free port, the file it writes once it listens, and
// more arguments; the file's words are read then.
class ListenerScript {
public:
    ListenerScript(const char* script, std::vector<std::string> more) : port_(testing::free_loopback_port()) {
        core::Command cmd;
        cmd.program = "python3";
        cmd.args = {(testing::fixtures_dir() / "project_task" / script).string(), std::to_string(port_),
                    (dir_ / "pids").string()};
        cmd.args.insert(cmd.args.end(), more.begin(), more.end());
        auto pid = core::spawn_long_lived(cmd, {true, false});
        if (!pid) throw std::runtime_error(pid.error());
        pid_ = *pid;
        if (!eventually([&] { return core::read_file(dir_ / "pids").has_value(); }))
            throw std::runtime_error("the listeners did not start");
        written_.str(*core::read_file(dir_ / "pids"));
    }
    ~ListenerScript() { core::stop_child(pid_, std::chrono::milliseconds(0)); }
    std::uint16_t port() const { return port_; }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

protected:
    std::istringstream written_;

private:
    std::uint16_t port_;
    testing::TempDir dir_;
    pid_t pid_ = 0;
};

// Three owners of one port (two processes sharing one IPv4 socket, a third on IPv6 alone) and
// a fourth process listening on another port; the first can hold more copies of the shared
// socket. See the fixture.
class SharedListeners : public ListenerScript {
public:
    explicit SharedListeners(std::size_t copies) : ListenerScript("shared_listeners.py", {std::to_string(copies)}) {
        owners_.resize(3);
        written_ >> owners_[0] >> owners_[1] >> owners_[2] >> other_ >> other_port_;
        std::sort(owners_.begin(), owners_.end());  // /proc lists processes by id
    }
    const std::vector<std::uint32_t>& owners() const { return owners_; }
    std::uint32_t other() const { return other_; }
    std::uint16_t other_port() const { return other_port_; }

private:
    std::vector<std::uint32_t> owners_;
    std::uint32_t other_ = 0;
    std::uint16_t other_port_ = 0;
};

std::vector<std::uint32_t> pids_of(const std::vector<PortOwner>& owners) {
    std::vector<std::uint32_t> pids;
    for (const auto& o : owners) pids.push_back(o.pid);
    return pids;
}

TEST(PortCheck, ListeningClosedAndZero) {
    EXPECT_FALSE(check_port_listening(0));
    EXPECT_FALSE(check_port_listening(testing::free_loopback_port()));
    HttpServer server;
    EXPECT_TRUE(check_port_listening(server.port()));
}

TEST(PortKill, FindsTheServerBySocketAndEndsItsTree) {
    HttpServer server;
    ASSERT_TRUE(check_port_listening(server.port()));
    auto owners = listening_owners(server.port());
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(owners.front().pid, static_cast<std::uint32_t>(server.pid()));
    ASSERT_GT(server.child(), 0);

    auto killed = stop_port_process(server.port());
    ASSERT_TRUE(killed) << killed.error().display();
    EXPECT_EQ(*killed, 1u);
    EXPECT_FALSE(check_port_listening(server.port()));
    EXPECT_TRUE(eventually([&] { return !testing::process_running(server.child()); }));
    // Nothing listens any more: nothing to kill, and no error.
    EXPECT_EQ(stop_port_process(server.port()).value_or(99), 0u);
}

TEST(PortKill, RefusesPortZeroAndTheApplicationsOwnPort) {
    EXPECT_EQ(stop_port_process(0).error().display(), "参数无效: 端口号无效");

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);
    auto refused = stop_port_process(port);
    ::close(fd);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), fmt::format("端口 {} 被本应用自身占用，已拒绝终止", port));
}

TEST(PortKill, AnOwnerThatIsNotTheOneFoundOrDoesNotDieIsNotCounted) {
    HttpServer server;
    auto owners = listening_owners(server.port());
    ASSERT_EQ(owners.size(), 1u);

    // The id now names a process that started at another time: never signalled.
    auto reused = stop_port_owners(server.port(), {{owners[0].pid, owners[0].start_time + 1}});
    EXPECT_EQ(reused.value_or(99), 0u);
    EXPECT_TRUE(testing::process_running(server.pid()));

    // A kill that is refused (another user's process) leaves it running: not a freed port.
    PortKillOptions refused{std::chrono::milliseconds(100), [](const ProcessHandle&) {}};
    EXPECT_EQ(stop_port_owners(server.port(), owners, refused).value_or(99), 0u);
    EXPECT_TRUE(check_port_listening(server.port()));
}

// Every process that holds a listening socket of the port is an owner, once, in /proc order:
// those sharing one socket, one on IPv6; a listener on another port is none of them. So too
// when one owner holds so many copies of the socket that its descriptors are read in runs on
// several threads, more than one of which may find it.
TEST(PortKill, EveryOwnerOfThePortOnceAndNoOther) {
    for (std::size_t copies : {std::size_t{0}, 3 * limits::kPortScanLinksPerThread}) {
        SCOPED_TRACE(copies);
        SharedListeners listeners(copies);
        auto owners = listening_owners(listeners.port());
        EXPECT_EQ(pids_of(owners), listeners.owners());
        for (const auto& o : owners) EXPECT_TRUE(is_same_process(o.start_time, o.pid)) << o.pid;
        EXPECT_EQ(pids_of(listening_owners(listeners.other_port())), std::vector<std::uint32_t>{listeners.other()});
    }
}

// Owners looked for while processes holding the socket start and exit (a listener's children,
// see the fixture), each with enough descriptors before it for its folder to be read in runs on
// several threads: the listener is found every time, no process twice, and each one found with
// a start time of its own, none before the listener's.
TEST(PortKill, OwnersAmongProcessesThatExitDuringTheScan) {
    ListenerScript listener("churning_listener.py", {std::to_string(2 * limits::kPortScanLinksPerThread)});
    const auto listener_start = process_start_time(listener.pid());
    ASSERT_TRUE(listener_start);
    for (int scan = 0; scan < 10; ++scan) {
        const auto owners = listening_owners(listener.port());
        const auto pids = pids_of(owners);
        EXPECT_EQ(std::adjacent_find(pids.begin(), pids.end(), std::greater_equal<>()), pids.end());
        EXPECT_EQ(std::count(pids.begin(), pids.end(), listener.pid()), 1);
        for (const auto& o : owners) EXPECT_GE(o.start_time, *listener_start) << o.pid;
    }
}

TEST(ProcessIdentity, StartTimeNamesOneProcess) {
    auto own = process_start_time(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(own);
    EXPECT_TRUE(is_same_process(*own, static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(is_same_process(*own + 1, static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(process_start_time(0));
    auto protected_ids = protected_pids();
    EXPECT_TRUE(protected_ids.contains(::getpid()));
    EXPECT_TRUE(protected_ids.contains(::getppid()));
}

}  // namespace
}  // namespace tarnlex::project_task
