#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "memory_reclaim/limits.h"
#include "memory_reclaim/reclaim.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tarnlex::memory_reclaim {
namespace {

constexpr std::uint64_t kOneMb = limits::kMiB;

ProcEntry proc(pid_t pid, pid_t ppid, std::string name, std::uint64_t commit_mb, std::vector<std::string> args = {}) {
    ProcEntry p;
    p.pid = pid;
    p.ppid = ppid;
    p.name = std::move(name);
    p.commit_bytes = commit_mb * kOneMb + kOneMb / 2;  // rounded down per process
    p.working_set_bytes = 2 * commit_mb * kOneMb;
    p.args = std::move(args);
    p.start_time = 1000 + static_cast<std::uint64_t>(pid);
    return p;
}

const ProcessGroup* find_group(const ReclaimCandidates& c, const std::string& name) {
    for (const auto& g : c.groups)
        if (g.name == name) return &g;
    return nullptr;
}

TEST(ReclaimGrouping, GroupsByTopProgramAndKeepsOwnAndSystemOut) {
    std::vector<ProcEntry> snap = {
        proc(1, 0, "systemd", 50),
        proc(100, 1, "gnome-shell", 300),                      // protected: never offered
        proc(200, 100, "firefox", 400),                        // started by the shell: own group
        proc(201, 200, "Isolated Web Co", 300),                // a child joins the browser
        proc(202, 200, "Isolated Web Co", 100),
        proc(300, 1, "code", 150),                             // risky editor ...
        proc(301, 300, "node", 100),                           // ... with its child
        proc(400, 1, "tarnlex", 120),                          // our own executable ...
        proc(401, 400, "claude", 80),                          // ... and its tree
        proc(402, 401, "node", 30),
        proc(500, 1, "chromium", 90, {"chromium", "--user-data-dir=/Home/U/.local/share/app/browser"}),  // our browser
        proc(600, 1, "sleep", 0),
        proc(700, 1, "dbus-daemon", 10),
        proc(800, 999, "orphan", 5),                           // parent not in the snapshot
    };
    snap[3].blocked = true;
    GroupingInput in{999999, std::string("/home/u/.local/share/app"), {}};
    in.titles[200] = {"Mozilla Firefox", "Docs"};
    in.titles[201] = {"Docs", "Mail", "News"};
    auto c = group_candidates(snap, 0, in);

    EXPECT_EQ(c.own_process_count, 3u);
    EXPECT_EQ(c.own_commit_mb, 120u + 80 + 30 + 90);
    ASSERT_EQ(c.groups.size(), 4u);
    EXPECT_EQ(c.groups[0].name, "firefox");
    EXPECT_EQ(c.groups[1].name, "code");
    const auto* firefox = find_group(c, "firefox");
    EXPECT_EQ(firefox->count, 3u);
    EXPECT_EQ(firefox->commit_mb, 800u);
    EXPECT_EQ(firefox->working_set_mb, 1600u);
    EXPECT_EQ(firefox->pids, (std::vector<std::uint32_t>{200, 201, 202}));
    EXPECT_EQ(firefox->window_titles, (std::vector<std::string>{"Mozilla Firefox", "Docs", "Mail"}));
    EXPECT_EQ(firefox->blocked_count, 1u);
    EXPECT_FALSE(firefox->risky);
    const auto* code = find_group(c, "code");
    EXPECT_TRUE(code->risky);
    EXPECT_EQ(code->commit_mb, 250u);
    EXPECT_TRUE(find_group(c, "sleep")) << "minMb 0 keeps groups of 0 MB";
    EXPECT_TRUE(find_group(c, "orphan"));
    for (const char* hidden : {"gnome-shell", "systemd", "dbus-daemon", "tarnlex", "chromium", "claude"})
        EXPECT_FALSE(find_group(c, hidden)) << hidden;

    auto big = group_candidates(snap, 200, in);
    ASSERT_EQ(big.groups.size(), 2u);
    EXPECT_EQ(big.groups[1].name, "code");
}

// Only the person's own processes are counted and offered: another user's are none of theirs to close.
TEST(ReclaimGrouping, AnotherUsersProcessesAreLeftOut) {
    std::vector<ProcEntry> snap = {proc(1, 0, "systemd", 0), proc(10, 1, "mine", 50), proc(20, 1, "theirs", 500), proc(30, 1, "unsaid", 5)};
    snap[1].uid = 1000;
    snap[2].uid = 1001;
    GroupingInput in{999999, std::nullopt, {}, 1000};
    auto c = group_candidates(snap, 0, in);
    EXPECT_TRUE(find_group(c, "mine"));
    EXPECT_FALSE(find_group(c, "theirs"));
    EXPECT_TRUE(find_group(c, "unsaid")) << "a process whose user /proc did not say stays";
    // The real snapshot says whose each process is: this one is ours.
    bool found = false;
    for (const auto& p : take_snapshot())
        if (p.pid == ::getpid()) found = p.uid == ::getuid();
    EXPECT_TRUE(found);
}

TEST(ReclaimGrouping, TheClimbStopsBelowAProtectedParentInitAndAfterSixteenSteps) {
    // A container's init has a name of its own; it is never offered nor a group's top.
    std::vector<ProcEntry> snap = {proc(1, 0, "tini", 0), proc(10, 1, "sshd", 0)};
    snap.push_back(proc(11, 10, "bash", 1));
    snap.push_back(proc(12, 11, "make", 1));
    for (pid_t pid = 20; pid < 40; ++pid) snap.push_back(proc(pid, pid == 20 ? 1 : pid - 1, "step" + std::to_string(pid), 1));
    auto c = group_candidates(snap, 0, GroupingInput{999999, std::nullopt, {}});
    ASSERT_TRUE(find_group(c, "bash"));
    EXPECT_EQ(find_group(c, "bash")->count, 2u);
    // step39 climbs 16 steps to step23; step20..step36 reach step20.
    ASSERT_TRUE(find_group(c, "step20"));
    EXPECT_EQ(find_group(c, "step20")->count, 17u);
    EXPECT_TRUE(find_group(c, "step21"));
    EXPECT_FALSE(find_group(c, "tini"));
}

// Starts `program args...` outside this process's tree (double fork: its parent exits at once),
// and answers its id.
pid_t start_outside(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t middle = ::fork();
    if (middle == 0) {
        ::setsid();
        pid_t leaf = ::fork();
        if (leaf == 0) {
            std::vector<char*> raw;
            for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
            raw.push_back(nullptr);
            ::close(fds[0]);
            ::close(fds[1]);
            // Off the test's output, so a reader of it never waits for this process.
            int null = ::open("/dev/null", O_RDWR);
            for (int fd : {0, 1, 2}) ::dup2(null, fd);
            ::execv(raw[0], raw.data());
            ::_exit(127);
        }
        (void)!::write(fds[1], &leaf, sizeof leaf);
        ::_exit(0);
    }
    ::close(fds[1]);
    pid_t leaf = -1;
    (void)!::read(fds[0], &leaf, sizeof leaf);
    ::close(fds[0]);
    ::waitpid(middle, nullptr, 0);
    return leaf;
}

bool gone(pid_t pid) { return !live_start_time(pid); }

TEST(ReclaimClose, KillsAListedProcessThatIgnoresTermAndRefusesOthers) {
    // A shell that ignores SIGTERM, then becomes sleep (ignored signals stay ignored across exec).
    pid_t stubborn = start_outside({"/bin/sh", "-c", "trap '' TERM; exec sleep 1000"});
    pid_t bystander = start_outside({"/bin/sleep", "1000"});
    ASSERT_GT(stubborn, 0);
    ASSERT_GT(bystander, 0);
    // Once it is sleep, the trap is set: SIGTERM no longer ends it.
    auto named = [](pid_t pid, const std::string& name) {
        for (const auto& p : take_snapshot())
            if (p.pid == pid) return p.name == name;
        return false;
    };
    ASSERT_TRUE(testing::eventually([&] { return named(stubborn, "sleep") && named(bystander, "sleep"); }));
    ::kill(stubborn, SIGTERM);

    auto listing = list_reclaim_candidates(0, {});
    bool listed = false;
    for (const auto& g : listing.groups)
        for (auto pid : g.pids) listed = listed || pid == static_cast<std::uint32_t>(stubborn);
    ASSERT_TRUE(listed) << "a process outside the own tree is offered";
    EXPECT_GE(listing.own_process_count, 1u);

    // The bystander is forgotten by the listing, as though it started after it.
    std::vector<ProcEntry> offered;
    for (const auto& p : take_snapshot())
        if (p.pid == stubborn) offered.push_back(p);
    // A recycled id: listed with a start time the process now there does not have.
    ProcEntry recycled;
    recycled.pid = bystander;
    recycled.start_time = 1;
    offered.push_back(recycled);
    remember_listing(offered);

    const auto self = static_cast<std::uint32_t>(::getpid());
    auto result = close_processes_forcefully({static_cast<std::uint32_t>(stubborn), static_cast<std::uint32_t>(bystander), self, 0});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->closed, 1u);
    EXPECT_EQ(result->survivors, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(bystander), self, 0}));
    EXPECT_TRUE(gone(stubborn));
    EXPECT_FALSE(gone(bystander)) << "a recycled id is never ended";
    ::kill(bystander, SIGKILL);
}

TEST(ReclaimClose, AnEmptyListIsRefused) {
    auto result = close_processes_forcefully({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "没有指定要结束的进程");
}

TEST(ReclaimClose, OwnChildrenAreNeverEnded) {
    pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(testing::eventually([&] { return !gone(child); }));
    // Even when a stale listing names it.
    std::vector<ProcEntry> offered;
    for (const auto& p : take_snapshot())
        if (p.pid == child) offered.push_back(p);
    remember_listing(offered);
    auto result = close_processes_forcefully({static_cast<std::uint32_t>(child)});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->survivors, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(child)}));
    EXPECT_FALSE(gone(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// Processes of another user cannot be signalled: they count as blocked. Run as root, the
// listing is taken in a child that has become "nobody".
TEST(ReclaimSnapshot, ProcessesOfOthersAreBlocked) {
    if (::getuid() != 0) {
        bool any_blocked = false;
        for (const auto& p : take_snapshot()) any_blocked = any_blocked || (p.pid == 1 && p.blocked);
        EXPECT_TRUE(any_blocked) << "pid 1 belongs to root";
        return;
    }
    struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    pid_t target = start_outside({"/bin/sleep", "1000"});
    ASSERT_TRUE(testing::eventually([&] { return !gone(target); }));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t lister = ::fork();
    if (lister == 0) {
        ::close(fds[0]);
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
        char verdict = 'n';
        for (const auto& p : take_snapshot())
            if (p.pid == target) verdict = p.blocked ? 'b' : 'o';
        (void)!::write(fds[1], &verdict, 1);
        ::_exit(0);
    }
    ::close(fds[1]);
    char verdict = '?';
    (void)!::read(fds[0], &verdict, 1);
    ::close(fds[0]);
    ::waitpid(lister, nullptr, 0);
    ::kill(target, SIGKILL);
    EXPECT_EQ(verdict, 'b');
}

TEST(ReclaimSnapshot, ReadsNamesCommandLinesAndMemoryOfRealProcesses) {
    testing::TempDir dir;
    // A copy of sleep named as an editor, started by a desktop session (a copy of sh named as
    // one), is grouped as risky under its own name. The session stands between the editor and
    // whatever adopts this test's orphans: init, or a supervisor above the test that reaps them
    // (a child subreaper), which would otherwise become the editor's top.
    const auto code = dir / "code";
    const auto session = dir / "gnome-session";
    std::filesystem::copy_file("/bin/sleep", code);
    std::filesystem::copy_file("/bin/sh", session);
    pid_t starter = start_outside({session.string(), "-c", "\"$0\" 1000; :", code.string()});
    ASSERT_GT(starter, 0);
    // Until its exec the child still carries the starter's name and command line, and inside the
    // exec the new program's name shows a moment before its command line does.
    const std::vector<std::string> args = {code.string(), "1000"};
    std::vector<ProcEntry> snap;
    pid_t editor = 0;
    ASSERT_TRUE(testing::eventually([&] {
        snap = take_snapshot();
        for (const auto& p : snap)
            if (p.ppid == starter && p.name == "code" && p.args == args) editor = p.pid;
        return editor != 0;
    })) << "no process named code with the command line " << args[0] << " 1000 under the session";
    const ProcEntry* found = nullptr;
    for (const auto& p : snap)
        if (p.pid == editor) found = &p;
    ASSERT_TRUE(found);
    EXPECT_GT(found->working_set_bytes, 0u);
    auto c = list_reclaim_candidates(0, {});
    bool risky = false;
    for (const auto& g : c.groups)
        for (auto pid : g.pids)
            if (pid == static_cast<std::uint32_t>(editor)) risky = g.risky && g.name == "code";
    ::kill(editor, SIGKILL);
    ::kill(starter, SIGKILL);
    EXPECT_TRUE(risky);
}

// In a pid namespace (a container) pid 2 and its children are ordinary processes, not the
// kernel's thread starter and its threads. Run where a pid namespace may be made (root).
TEST(ReclaimSnapshot, PidTwoOfAContainerIsAnOrdinaryProcess) {
    constexpr int kNoNamespace = 3;
    pid_t outer = ::fork();
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
        pid_t init = ::fork();  // pid 1 of the new namespace
        if (init == 0) {
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("proc", "/proc", "proc", 0, nullptr) != 0)
                ::_exit(kNoNamespace);
            // Pid 2 says when its child is made, so the snapshot is taken once both stand, however
            // late a loaded machine runs them.
            int made[2];
            if (::pipe(made) != 0) ::_exit(kNoNamespace);
            pid_t second = ::fork();  // pid 2
            if (second == 0) {
                if (::fork() == 0) ::pause();  // a child of pid 2
                (void)!::write(made[1], "x", 1);
                ::pause();
            }
            ::close(made[1]);
            char byte = 0;
            const bool both = ::read(made[0], &byte, 1) == 1;
            bool two = false, child_of_two = false;
            for (const auto& p : both ? take_snapshot() : std::vector<ProcEntry>{}) {
                two = two || (p.pid == 2 && p.ppid == 1);
                child_of_two = child_of_two || p.ppid == 2;
            }
            ::kill(-1, SIGKILL);  // every other process of the namespace
            ::_exit(two && child_of_two ? 0 : 1);
        }
        int status = 0;
        ::waitpid(init, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no pid namespace can be made here (needs root)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "pid 2 of a pid namespace, or its child, is left out of the snapshot";
}

}  // namespace
}  // namespace tarnlex::memory_reclaim
