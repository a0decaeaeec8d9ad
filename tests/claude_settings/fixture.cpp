/*
 * Gives each test its own environment and runs the guard script under node. The constructor points
 * the environment variables into one temporary folder, and the settings helpers then read and
 * write settings.json there. To test the script, guard_script_with_timings writes a copy with
 * short waits, bash_call builds its input, and run_node returns the exit code and both output
 * streams.
 */
#include "claude_settings/fixture.h"

#include <fmt/format.h>

#include "claude_settings/danger_guard.h"
#include "core/child_process.h"
#include "core/json_utils.h"
#include "support/migrated_database.h"

namespace fs = std::filesystem;

namespace tarnlex::claude_settings::test {
namespace {

std::string under(const tarnlex::testing::TempDir& root, const char* name) { return (root.path() / name).string(); }

// Changes the first occurrence only. A constant that is no longer in the script fails the test,
// which would otherwise run with the long shipped waits.
void replace_once(std::string& text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

}  // namespace

ClaudeSettingsTest::ClaudeSettingsTest()
    : home_("HOME", root_.path().c_str()),
      config_("CLAUDE_CONFIG_DIR", under(root_, "claude").c_str()),
      codex_("CODEX_HOME", under(root_, "codex").c_str()),
      runtime_("XDG_RUNTIME_DIR", under(root_, "run").c_str()),
      session_("TARNLEX_SESSION_ID", nullptr) {
    // The Codex folder is left out, so code that writes there has to make it.
    fs::create_directories(config());
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all);
}

// Opened on first use and then kept, so repeated calls in one test see the same data.
database::Database& ClaudeSettingsTest::db() {
    if (!db_) {
        auto opened = ::tarnlex::testing::open_migrated_database(root_.path() / "sessions.db");
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
        db_ = *opened;
    }
    return *db_;
}

void ClaudeSettingsTest::write_settings(const json& doc) const { write_settings_text(core::dump_json(doc, 2)); }

void ClaudeSettingsTest::write_settings_text(const std::string& text) const {
    tarnlex::testing::write_file(settings_path(), text);
}

json ClaudeSettingsTest::read_settings() const { return core::parse_json_or_throw(tarnlex::testing::read_file(settings_path())); }

NodeRun run_node(const fs::path& script, const std::string& input, const std::map<std::string, std::string>& env,
                 std::chrono::milliseconds deadline) {
    auto cmd = core::hidden_command("node");
    cmd.args = {script.string()};
    cmd.stdin_data = input;
    for (const auto& [k, v] : env) cmd.set_env(k, v);
    auto out = core::run_hidden(cmd, deadline);
    // No exit status equals -1, so checks for 0 or 2 fail, and tests that print err show the
    // reason.
    if (!out) return {-1, "", out.error().message};
    return {out->exit_code, out->stdout_data, out->stderr_data};
}

fs::path guard_script_with_timings(const fs::path& dir, int pickup_ms, int answer_ms) {
    std::string text(guard_script());
    replace_once(text, "const PICKUP_LIMIT_MS = 4000;", fmt::format("const PICKUP_LIMIT_MS = {};", pickup_ms));
    replace_once(text, "const ANSWER_LIMIT_MS = 120000;", fmt::format("const ANSWER_LIMIT_MS = {};", answer_ms));
    replace_once(text, "const POLL_MS = 150;", "const POLL_MS = 20;");
    // The name is fixed, so a second call with the same dir overwrites the first script.
    fs::path script = dir / "guard-under-test.cjs";
    tarnlex::testing::write_file(script, text);
    return script;
}

std::string bash_call(const std::string& command) {
    return core::dump_json(json{{"tool_name", "Bash"}, {"tool_input", {{"command", command}}}});
}

}  // namespace tarnlex::claude_settings::test
