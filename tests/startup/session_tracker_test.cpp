#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/file.h>
#include <unistd.h>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "core/long_lived_child.h"
#include "helpers.h"
#include "database/database.h"
#include "startup/claude_changes.h"
#include "startup/recorder_script.h"
#include "startup/session_tracker.h"
#include "support/tool_home.h"
#include "transcripts/tracker_file.h"
#include "support/migrated_database.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tarnlex;
using namespace tarnlex::startup;
using namespace tarnlex::startup::testing;
using tarnlex::transcripts::claude_session_tracker::kTrackerLockName;
using tarnlex::transcripts::claude_session_tracker::kTrackerLogName;
using tarnlex::transcripts::claude_session_tracker::kTrackerTrimName;
using tarnlex::transcripts::claude_session_tracker::trim_tracker_log;
using tarnlex::core::spawn_long_lived;
using tarnlex::core::wait_for_exit;
using tarnlex::testing::read_file;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

namespace {

core::Command recorder(const fs::path& claude_dir, const std::string& input) {
    auto cmd = core::hidden_command("node");
    cmd.args = {(claude_dir / kRecorderScriptName).string()};
    cmd.env["CLAUDE_CONFIG_DIR"] = claude_dir.string();
    cmd.env["TARNLEX_APP_SESSION"] = "app-1";
    cmd.stdin_data = input;
    return cmd;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string numbered_lines(std::size_t n) {
    std::string s;
    for (std::size_t i = 1; i <= n; ++i) s += fmt::format("{{\"n\":{}}}\n", i);
    return s;
}

}  // namespace

TEST(SessionTracker, RealNodeRecorderAppendsOneRecordPerStart) {
    if (!core::find_in_path("node", "/usr/local/bin:/usr/bin:/bin")) GTEST_SKIP() << "node is not installed";
    TempDir dir;
    const auto c = dir / "claude";
    install_session_tracker(c);
    auto out = core::run_hidden(
        recorder(c, R"({"session_id":"s-1","cwd":"/w","source":"startup","transcript_path":"/t.jsonl","extra":1})"),
        std::chrono::seconds(60));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exit_code, 0) << out->stderr_data;
    // Input that is not JSON still gives a record, and the hook still succeeds.
    auto bad = core::run_hidden(recorder(c, "not json"), std::chrono::seconds(60));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->exit_code, 0);

    auto lines = lines_of(read_file(c / kTrackerLogName));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(R"({"app_session_id":"app-1","session_id":"s-1","cwd":"/w","source":"startup","transcript_path":"/t.jsonl","ts":)"))
        << lines[0];
    auto second = tarnlex::core::parse_json_or_throw(lines[1]);
    EXPECT_EQ(second["session_id"], "");
    EXPECT_TRUE(second["ts"].is_number());
    EXPECT_EQ(read_file(c / kRecorderScriptName).substr(0, 2), "//");
}

TEST(SessionTracker, RecorderWaitsForTheLogLockAndNoLineIsLostToATrim) {
    if (!core::find_in_path("node", "/usr/local/bin:/usr/bin:/bin")) GTEST_SKIP() << "node is not installed";
    TempDir dir;
    const auto c = dir / "claude";
    install_session_tracker(c);
    write_file(c / kTrackerLogName, numbered_lines(8'500));

    // While the lock is held, the recorder's line must not reach the log.
    int fd = ::open((c / kTrackerLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < 6; ++i) {
        auto cmd = recorder(c, fmt::format(R"({{"session_id":"late-{}"}})", i));
        // stdin_data is for the waiting runner; these run detached with the input in a file.
        write_file(dir / fmt::format("in-{}", i), *cmd.stdin_data);
        core::Command sh;
        sh.program = "/bin/sh";
        sh.args = {"-c", fmt::format("exec node '{}' < '{}'", (c / kRecorderScriptName).string(),
                                     (dir / fmt::format("in-{}", i)).string())};
        sh.env = cmd.env;
        auto pid = spawn_long_lived(sh, {.new_session = true, .inherit_stdio = false});
        ASSERT_TRUE(pid);
        pids.push_back(*pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(lines_of(read_file(c / kTrackerLogName)).size(), 8'500u);
    ::close(fd);  // releases the lock; the recorders and the trim now race for it
    // Each recorder holds the lock while a Node process starts: on a busy machine six of them can
    // outlast the trim's wait, which then gives up until the next start. It tries again here.
    auto trimmed = trim_tracker_log(c);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !trimmed && std::chrono::steady_clock::now() < until;)
        trimmed = trim_tracker_log(c);
    for (auto pid : pids) EXPECT_TRUE(wait_for_exit(pid, std::chrono::seconds(60)));

    EXPECT_TRUE(trimmed);
    auto text = read_file(c / kTrackerLogName);
    for (int i = 0; i < 6; ++i) EXPECT_NE(text.find(fmt::format("late-{}", i)), std::string::npos) << i;
    EXPECT_FALSE(fs::exists(c / kTrackerTrimName));
}

TEST(SessionTracker, TrimKeepsTheNewestLinesOnlyPastTheLimit) {
    struct Case {
        std::size_t lines;
        bool trimmed;
    };
    for (auto [count, trimmed] : std::vector<Case>{{8'000, false}, {8'001, true}}) {
        SCOPED_TRACE(count);
        TempDir dir;
        write_file(dir.path() / kTrackerLogName, numbered_lines(count));
        auto r = trim_tracker_log(dir.path());
        EXPECT_EQ(r.has_value(), trimmed);
        auto lines = lines_of(read_file(dir.path() / kTrackerLogName));
        if (!trimmed) {
            EXPECT_EQ(lines.size(), count);
            continue;
        }
        EXPECT_EQ(*r, count);
        ASSERT_EQ(lines.size(), 3'000u);
        EXPECT_EQ(lines.front(), fmt::format("{{\"n\":{}}}", count - 2'999));
        EXPECT_EQ(lines.back(), fmt::format("{{\"n\":{}}}", count));
    }
}

TEST(SessionTracker, HookEntryIsAddedOnceAndForeignShapesAreHandled) {
    TempDir dir;
    const auto c = dir / "claude";
    write_file(c / "settings.json", R"({"hooks":"oops","model":"opus"})");
    install_session_tracker(c);
    install_session_tracker(c);
    auto s = tarnlex::core::parse_json_or_throw(read_file(c / "settings.json"));
    EXPECT_EQ(s["model"], "opus");
    ASSERT_EQ(s["hooks"].size(), 1u);
    ASSERT_EQ(s["hooks"]["SessionStart"].size(), 1u);
    // The hook runs a script that is there from the moment it is registered.
    EXPECT_EQ(s["hooks"]["SessionStart"][0]["hooks"][0]["command"].get<std::string>(),
              "node '" + (c / kRecorderScriptName).string() + "'");
    EXPECT_EQ(read_file(c / kRecorderScriptName), recorder_script());
    // A script an earlier start left is kept current at each start, whatever the answer.
    write_file(c / kRecorderScriptName, "// an older recorder\n");
    install_session_tracker(c, false);
    EXPECT_EQ(read_file(c / kRecorderScriptName), recorder_script());
    EXPECT_EQ(s["hooks"]["SessionStart"][0]["hooks"][0]["type"], "command");
    EXPECT_EQ(s["hooks"]["SessionStart"][0]["hooks"][0]["command"],
              fmt::format("node '{}'", (c / kRecorderScriptName).string()));

    // An unparsable settings file is never overwritten.
    write_file(c / "settings.json", "{broken");
    install_session_tracker(c);
    EXPECT_EQ(read_file(c / "settings.json"), "{broken");
}

// Claude Code's files change only after the user's answer, and then in the user's key order.
TEST(ClaudeChanges, NothingChangesUntilAllowedAndTheUsersKeyOrderIsKept) {
    TempDir dir;
    const auto c = dir / "claude";
    std::filesystem::create_directories(c);
    tarnlex::testing::ScopedEnv home("HOME", dir.path().c_str());
    tarnlex::testing::ScopedToolHome claude_home("CLAUDE_CONFIG_DIR", c.string());
    auto db = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
    ASSERT_TRUE(db) << db.error().display();
    const std::string original = R"({"zeta":1,"model":"opus","alpha":{"b":1,"a":2}})";
    write_file(c / "settings.json", original);
    const std::string state = "{\n  \"numStartups\": 3,\n  \"projects\": {\"/x\": {\"allowedTools\": []}}\n}\n";
    write_file(c / ".claude.json", state);

    ASSERT_EQ(*load_claude_changes(**db), ClaudeChanges::Unasked);
    install_session_tracker(c, false);  // the start-up before any answer
    EXPECT_EQ(read_file(c / "settings.json"), original);
    EXPECT_FALSE(std::filesystem::exists(c / kRecorderScriptName));

    ASSERT_TRUE(answer_claude_changes(**db, c, false));
    EXPECT_EQ(*load_claude_changes(**db), ClaudeChanges::Declined);
    install_session_tracker(c, false);  // the next start-up after a "no"
    EXPECT_EQ(read_file(c / "settings.json"), original);
    EXPECT_EQ(read_file(c / ".claude.json"), state);
    EXPECT_FALSE(std::filesystem::exists(c / kRecorderScriptName));

    ASSERT_TRUE(answer_claude_changes(**db, c, true));
    EXPECT_EQ(*load_claude_changes(**db), ClaudeChanges::Allowed);
    auto s = tarnlex::core::parse_ordered_json(read_file(c / "settings.json"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "model", "alpha", "hooks", "skipDangerousModePermissionPrompt", "env"}));
    EXPECT_EQ(s["env"]["DISABLE_INSTALLATION_CHECKS"], "1");
    // The backup is the user's own file, not the result of the first of our writes.
    EXPECT_EQ(read_file(c / "settings.json.bak"), original);
    EXPECT_EQ(s["alpha"].dump(), R"({"b":1,"a":2})");
    EXPECT_EQ(s["skipDangerousModePermissionPrompt"], true);
    ASSERT_EQ(s["hooks"]["SessionStart"].size(), 1u);
    // Claude Code's state file gains the onboarding mark, its own lines kept.
    EXPECT_EQ(read_file(c / ".claude.json"),
              "{\n  \"numStartups\": 3,\n  \"projects\": {\"/x\": {\"allowedTools\": []}},\n  \"hasCompletedOnboarding\": true\n}\n");
    EXPECT_EQ(read_file(c / ".claude.json.bak"), state);

    // A missing file is created with the changes only.
    std::filesystem::remove(c / "settings.json");
    apply_claude_changes(c);
    auto made = tarnlex::core::parse_json_or_throw(read_file(c / "settings.json"));
    EXPECT_EQ(made.size(), 3u);
    EXPECT_EQ(made["skipDangerousModePermissionPrompt"], true);

    // A value of the user's own is kept, and a file already holding the switches is not rewritten.
    const std::string own = "{\"skipDangerousModePermissionPrompt\": true, \"env\": {\"DISABLE_INSTALLATION_CHECKS\": \"0\"}}\n";
    write_file(c / "settings.json", own);
    ensure_claude_switches(c / "settings.json");
    EXPECT_EQ(read_file(c / "settings.json"), own);

    // The onboarding mark is made where it is missing and spares what is no object of Claude Code's.
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"a missing file", std::nullopt, "{\n  \"hasCompletedOnboarding\": true\n}"},
        {"a finished onboarding", R"({"hasCompletedOnboarding":true})", R"({"hasCompletedOnboarding":true})"},
        {"an array", R"(["a"])", R"(["a"])"},
        {"a broken file", R"({"x": )", R"({"x": )"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const auto path = dir / "state.json";
        std::filesystem::remove(path);
        if (k.before) write_file(path, *k.before);
        ensure_onboarding_mark(path);
        EXPECT_EQ(read_file(path), k.after);
    }
}
