#pragma once
// A private home per test: HOME, CLAUDE_CONFIG_DIR (<C>), CODEX_HOME and XDG_RUNTIME_DIR (the
// guard's exchange folder) all point into one temporary folder, with a migrated sessions.db for
// the settings the features keep. Also the runner of the shipped Node.js scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "database/database.h"
#include "support/temp_dir.h"

namespace tarnlex::claude_settings::test {

using nlohmann::json;

class ClaudeSettingsTest : public ::testing::Test {
protected:
    ClaudeSettingsTest();
    std::filesystem::path config() const { return root_.path() / "claude"; }
    std::filesystem::path settings_path() const { return config() / "settings.json"; }
    std::filesystem::path codex_home() const { return root_.path() / "codex"; }
    std::filesystem::path runtime_dir() const { return root_.path() / "run"; }
    std::filesystem::path root() const { return root_.path(); }
    database::Database& db();

    void write_settings(const json& doc) const;
    void write_settings_text(const std::string& text) const;
    json read_settings() const;

private:
    tarnlex::testing::TempDir root_;
    tarnlex::testing::ScopedEnv home_, config_, codex_, runtime_, session_;
    std::shared_ptr<database::Database> db_;
};

struct NodeRun {
    int code = -1;
    std::string out, err;
};
// Runs `node <script>` with the text on standard input and extra variables.
NodeRun run_node(const std::filesystem::path& script, const std::string& input,
                 const std::map<std::string, std::string>& env = {},
                 std::chrono::milliseconds deadline = std::chrono::seconds(60));

// The shipped guard script with its waiting times replaced, written into dir.
std::filesystem::path guard_script_with_timings(const std::filesystem::path& dir, int pickup_ms, int answer_ms);
// PreToolUse input of a Bash call.
std::string bash_call(const std::string& command);

}  // namespace tarnlex::claude_settings::test
