/*
 * Checks how a process picks its instance slot from arguments, lock files and slot records, using
 * real processes where another one must hold the lock. The test binary plays both parts:
 * start_probe launches it again with the probe variables set, and the initializer of kProbeMode
 * then takes over before main and never hands control to gtest. The two sides meet in a report
 * file, on success four words: slot number, named flag, lock flag and child pid. Each slot test
 * has its own temporary data folder, so no slot carries over.
 */
#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/current_exe.h"
#include "core/file_logs.h"
#include "core/long_lived_child.h"
#include "helpers.h"
#include "startup/instance.h"
#include "startup/startup.h"

namespace fs = std::filesystem;
using namespace tarnlex;
using namespace tarnlex::startup;
using namespace tarnlex::startup::testing;
using tarnlex::core::spawn_long_lived;
using tarnlex::core::stop_child;
using tarnlex::core::wait_for_exit;
using tarnlex::testing::read_file;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::TempDir;

namespace {

// Started as a helper process (TARNLEX_INSTANCE_PROBE=<report file>), this test binary takes an
// instance slot in TARNLEX_PROBE_DATA with the arguments in TARNLEX_PROBE_ARGS, reports it,
// starts a long-lived child, and holds the slot until killed.
[[maybe_unused]] const bool kProbeMode = [] {
    const char* report = std::getenv("TARNLEX_INSTANCE_PROBE");
    if (!report) return false;
    std::vector<std::string> args{"tarnlex"};
    std::istringstream in(std::getenv("TARNLEX_PROBE_ARGS") ? std::getenv("TARNLEX_PROBE_ARGS") : "");
    for (std::string a; in >> a;) args.push_back(a);
    // TARNLEX_PROBE_DATA must be set whenever the report variable is, since a null pointer can't
    // become a path. The result stays in scope through the endless pause below, so the slot it
    // owns is held as long as the probe lives.
    auto chosen = select_instance(std::getenv("TARNLEX_PROBE_DATA"), args, InstanceEnv{});
    std::string text;
    if (!chosen) {
        text = "error " + chosen.error();
    } else {
        core::Command sleeper;
        sleeper.program = "sleep";
        sleeper.args = {"60"};
        sleeper.env["PATH"] = "/usr/bin:/bin";
        // Started after the slot is taken, so a lock descriptor leaking into children would still
        // be open here once the probe is killed.
        auto child = spawn_long_lived(sleeper, {.new_session = true, .inherit_stdio = false});
        text = fmt::format("{} {} {} {}", chosen->identity.number, chosen->identity.named, chosen->identity.lock_held,
                           child ? *child : -1);
    }
    // The parent polls for the report's existence, so the text is written under another name and
    // renamed: a report that exists is complete.
    auto tmp = std::string(report) + ".tmp";
    tarnlex::testing::write_file(tmp, text);
    fs::rename(tmp, report);
    if (!chosen) std::_Exit(3);
    while (true) ::pause();
}();

// Stops the probe, then the child named by the report's fourth word. The child > 0 test matters: a
// failed spawn is reported as -1, and kill(-1, SIGKILL) would hit every process the user may
// signal.
struct Probe {
    pid_t pid = -1;
    std::string report;
    ~Probe() {
        if (pid > 0) stop_child(pid, std::chrono::milliseconds(100));
        std::istringstream in(report);
        std::string a, b, c;
        pid_t child = -1;
        if (in >> a >> b >> c >> child && child > 0) ::kill(child, SIGKILL);
    }
};

// Returns once the report is there, so the slot is settled and probes started one after another
// choose in that order. If the spawn fails, the probe comes back with pid -1 and an empty report.
std::unique_ptr<Probe> start_probe(const TempDir& dir, const fs::path& data, const std::string& args) {
    static int counter = 0;
    auto report = dir / fmt::format("report-{}", ++counter);
    core::Command cmd;
    cmd.program = core::current_exe()->string();
    cmd.env = {{"TARNLEX_INSTANCE_PROBE", report.string()}, {"TARNLEX_PROBE_DATA", data.string()},
               {"TARNLEX_PROBE_ARGS", args}, {"TARNLEX_LOG_DIR", (dir / "logs").string()}};
    auto probe = std::make_unique<Probe>();
    auto pid = spawn_long_lived(cmd, {.new_session = true, .inherit_stdio = false});
    EXPECT_TRUE(pid);
    if (!pid) return probe;
    probe->pid = *pid;
    EXPECT_TRUE(eventually([&] { return fs::exists(report); }));
    probe->report = read_file(report);
    return probe;
}

}  // namespace

TEST(InstanceArgs, ParsesBothFormsAndIgnoresBadNumbers) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::uint32_t> expected;
    };
    // 4294967296 is 2^32, one more than a uint32 holds, and must give no number instead of
    // wrapping to 0. When the argument is repeated, the first one wins: 3, not 5.
    const std::vector<Case> cases = {
        {{"tarnlex"}, std::nullopt},
        {{"tarnlex", "--instance", "7"}, 7u},
        {{"tarnlex", "--instance=12"}, 12u},
        {{"tarnlex", "--instance=abc"}, std::nullopt},
        {{"tarnlex", "--instance"}, std::nullopt},
        {{"tarnlex", "--instance", "-1"}, std::nullopt},
        {{"tarnlex", "--instance", "4294967296"}, std::nullopt},
        {{"tarnlex", "--instance=3", "--instance", "5"}, 3u},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_instance_arg(c.args), c.expected) << fmt::format("{}", fmt::join(c.args, " "));
}

TEST(InstanceSlots, SeparateProcessesTakeDefaultThenTwoThenThree) {
    TempDir dir;
    auto data = dir / "data";
    fs::create_directories(data);
    auto first = start_probe(dir, data, "");
    auto second = start_probe(dir, data, "");
    auto third = start_probe(dir, data, "--instance=abc");  // ignored: the normal search runs
    // The default slot is number 0 and unnamed; the search then goes on at 2, so no probe here
    // reports 1.
    EXPECT_TRUE(first->report.starts_with("0 false true ")) << first->report;
    EXPECT_TRUE(second->report.starts_with("2 true true ")) << second->report;
    EXPECT_TRUE(third->report.starts_with("3 true true ")) << third->report;
    EXPECT_TRUE(fs::exists(data / "default.lock"));
    EXPECT_TRUE(fs::exists(data / "instance-3.lock"));
}

TEST(InstanceSlots, ExplicitInstanceHeldElsewhereOrZeroIsRefused) {
    TempDir dir;
    // select_instance also runs inside this process, so its log folder is redirected here as
    // start_probe does for its children.
    ScopedEnv log_dir("TARNLEX_LOG_DIR", (dir / "logs").c_str());
    auto data = dir / "data";
    fs::create_directories(data);
    auto holder = start_probe(dir, data, "--instance 7");
    EXPECT_TRUE(holder->report.starts_with("7 true true ")) << holder->report;

    auto again = select_instance(data, {"tarnlex", "--instance", "7"}, InstanceEnv{});
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("instance-7"), std::string::npos) << again.error();

    auto zero = select_instance(data, {"tarnlex", "--instance=0"}, InstanceEnv{});
    ASSERT_FALSE(zero);
    EXPECT_NE(zero.error().find("--instance 0"), std::string::npos);
    // Zero is refused before any lock file is made for it.
    EXPECT_FALSE(fs::exists(data / "instance-0.lock"));
}

TEST(InstanceSlots, LockIsFreedByKillNineAndNotInheritedByChildren) {
    TempDir dir;
    auto data = dir / "data";
    fs::create_directories(data);
    auto probe = start_probe(dir, data, "");
    ASSERT_TRUE(probe->report.starts_with("0 false true ")) << probe->report;
    std::istringstream in(probe->report);
    std::string a, b, c;
    pid_t child = -1;
    in >> a >> b >> c >> child;
    ASSERT_GT(child, 0);
    EXPECT_FALSE(InstanceLock::try_take(data / "default.lock"));

    ::kill(probe->pid, SIGKILL);
    // Waiting for the exit means the kernel has closed the probe's descriptors, so the check below
    // doesn't race with its death.
    wait_for_exit(probe->pid, std::chrono::seconds(20));
    // Keeps ~Probe from signalling a pid the system may have given to another process.
    probe->pid = -1;
    // The probe's child still runs; the lock must be free anyway.
    ASSERT_EQ(::kill(child, 0), 0);
    auto lock = InstanceLock::try_take(data / "default.lock");
    EXPECT_TRUE(lock);
    EXPECT_TRUE(fs::exists(data / "default.lock"));
}

TEST(InstanceSlots, SupervisedRestartGetsItsSlotBackAndStaleRecordsArePurged) {
    TempDir dir;
    ScopedEnv log_dir("TARNLEX_LOG_DIR", (dir / "logs").c_str());
    auto data = dir / "data";
    fs::create_directories(data);
    tarnlex::testing::write_file(data / ".instance-slot-old", "5");
    tarnlex::testing::write_file(data / ".instance-slot-recent", "6");
    auto now = fs::file_time_type::clock::now();
    // The records are 8 and 6 days old, one on each side of the age limit, so just the first may
    // go.
    fs::last_write_time(data / ".instance-slot-old", now - std::chrono::hours(24 * 8));
    fs::last_write_time(data / ".instance-slot-recent", now - std::chrono::hours(24 * 6));

    auto other = InstanceLock::try_take(data / "default.lock");  // the default slot is busy
    ASSERT_TRUE(other);
    // The id is reduced to its letters and digits for the record's file name: " ab c#1 " becomes
    // "abc1".
    InstanceEnv env{true, std::string(" ab c#1 ")};
    {
        // The selection dies with this block and frees slot 2, while its record stays on disk for
        // the second call to find.
        auto s = select_instance(data, {"tarnlex"}, env);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->identity.number, 2u);
        EXPECT_EQ(read_file(data / ".instance-slot-abc1"), "2");
    }
    EXPECT_FALSE(fs::exists(data / ".instance-slot-old"));
    EXPECT_TRUE(fs::exists(data / ".instance-slot-recent"));
    EXPECT_NE(read_file(dir / "logs" / "tarnlex-startup.log").find("已回收 1 个过期实例槽位记录"), std::string::npos);

    other.reset();  // default frees up, but the restart keeps the slot its record names
    auto again = select_instance(data, {"tarnlex"}, env);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->identity.number, 2u);
    EXPECT_TRUE(again->identity.lock_held);
}

TEST(InstanceSlots, EveryoneTakenGivesInstanceHundredWithoutLock) {
    TempDir dir;
    ScopedEnv log_dir("TARNLEX_LOG_DIR", (dir / "logs").c_str());
    auto data = dir / "data";
    fs::create_directories(data);
    // The vector keeps the locks alive during the search: the default one and 2 to 99, 99 in all.
    std::vector<InstanceLock> held;
    held.push_back(*InstanceLock::try_take(data / "default.lock"));
    for (int n = 2; n <= 99; ++n) held.push_back(*InstanceLock::try_take(data / fmt::format("instance-{}.lock", n)));
    auto s = select_instance(data, {"tarnlex"}, InstanceEnv{});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->identity.number, 100u);
    EXPECT_TRUE(s->identity.named);
    EXPECT_FALSE(s->identity.lock_held);
}
