#include <csignal>
#include <gtest/gtest.h>
#include <thread>

#include "providers/fake_tools.h"
#include "providers/runner.h"
#include "support/eventually.h"
#include "support/process_state.h"

using namespace tarnlex;
using tarnlex::testing::TempDir;
using tarnlex::testing::eventually;
using tarnlex::testing::process_running;
using tarnlex::testing::read_file;
using tarnlex::testing::write_script;
using namespace std::chrono_literals;

namespace {

core::Command command(const std::filesystem::path& program) {
    core::Command cmd;
    cmd.program = program.string();
    return cmd;
}

}  // namespace

TEST(ProviderRunner, AnswersByExitCodeAndOutput) {
    TempDir dir;
    struct Case {
        std::string body;
        std::optional<std::string> detection;  // wait_with_timeout
        std::optional<std::string> execution;  // run_with_deadline
    };
    const std::vector<Case> cases = {
        {"echo 1.2.3", "1.2.3\n", "1.2.3\n"},
        {"echo partial; exit 1", std::nullopt, std::nullopt},
        {"exit 0", "unknown", ""},          // silent
        {"echo only-on-stderr >&2", "unknown", ""},
        {"printf '\\377ok'", "\xEF\xBF\xBDok", "\xEF\xBF\xBDok"},  // invalid UTF-8 replaced
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto tool = dir / ("tool" + std::to_string(i));
        write_script(tool, cases[i].body);
        EXPECT_EQ(providers::wait_with_timeout(command(tool), 10), cases[i].detection) << cases[i].body;
        EXPECT_EQ(providers::run_with_deadline(command(tool), 10), cases[i].execution) << cases[i].body;
    }
    // A program that can't be started gives the same empty answer as a non-zero exit.
    EXPECT_EQ(providers::wait_with_timeout(command(dir / "missing"), 10), std::nullopt);
}

// A child that fills both pipes far past their 64 KiB buffers must still be read to the end:
// a runner that reads only after exit, or never drains stderr, would wait for the deadline.
TEST(ProviderRunner, DrainsMoreThanAPipeOnBothStreams) {
    TempDir dir;
    auto tool = dir / "chatty";
    write_script(tool,
                 "i=0; while [ $i -lt 4000 ]; do echo 'noise line on stderr, forty chars long..' >&2;"
                 " echo 'noise line on stdout, forty chars long..'; i=$((i+1)); done; echo 4.5.6");
    auto out = providers::wait_with_timeout(command(tool), 60);
    ASSERT_TRUE(out.has_value());
    // Each stdout line is 40 characters plus a newline, so 4000 of them and the final "4.5.6\n"
    // make 164,006 bytes.
    EXPECT_GT(out->size(), 150'000u);
    EXPECT_TRUE(out->ends_with("4.5.6\n"));
}

TEST(ProviderRunner, DeadlineKillsTheWholeProcessGroup) {
    TempDir dir;
    auto pids = dir / "pids";
    auto tool = dir / "slow";
    write_script(tool, "sleep 600 & echo $! > '" + pids.string() + "'; echo started; wait");
    EXPECT_EQ(providers::wait_with_timeout(command(tool), 1), std::nullopt);
    pid_t grandchild = std::stoi(read_file(pids));
    EXPECT_TRUE(eventually([&] { return !process_running(grandchild); })) << "the tool's own child outlived the deadline";

    write_script(tool, "sleep 600 & echo $! > '" + pids.string() + "'; wait");
    EXPECT_EQ(providers::run_with_deadline(command(tool), 1), std::nullopt);
    grandchild = std::stoi(read_file(pids));
    EXPECT_TRUE(eventually([&] { return !process_running(grandchild); }));
}
