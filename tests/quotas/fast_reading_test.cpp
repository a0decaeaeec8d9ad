// The fast reading (simdjson, threads, caches) against the plain one (nlohmann, line by line):
// the same results on lines that tell JSON readers apart, and the same overview on a generated
// corpus of both tools.
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "quotas/claude_token_stats.h"
#include "quotas/codex_token_stats.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"
#include "stats_helpers.h"
#include "support/paths.h"

namespace tarnlex::quotas {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::ScopedToolHome;
using tarnlex::testing::TempDir;
using testing::UtcZone;
using tarnlex::testing::write_file;

using ordered = nlohmann::ordered_json;

// Runs the fast and the plain reading over the same input and requires equal results. One test
// feeds single odd lines to parse_usage_line; the other scans a generated corpus through the
// statistics classes of both tools. Results are turned into JSON first, so that a mismatch can be
// printed as a diff. session_json adds the per-day rows beside the session's own row, so a
// difference in either is caught.
ordered session_json(const SessionTokenStats& s) {
    ordered days = ordered::array();
    for (const auto& d : s.days) days.push_back(to_json(d));
    return ordered{{"row", to_json(s)}, {"days", days}};
}

// The diff goes from plain to fast, so each operation printed shows what the fast reading did
// differently.
void expect_same(const ordered& fast, const ordered& plain, const std::string& what) {
    EXPECT_TRUE(fast == plain) << what << "\n" << tarnlex::core::dump_json(ordered::diff(plain, fast), 1);
}

TEST(FastReading, LinesThatTellReadersApart) {
    // Days depend on the time zone. One line below is stamped 2025-06-01T00:00:00+14:00, which in
    // UTC is 10:00 on 31 May, so a reader that ignored the offset would file it under another day.
    UtcZone zone;
    // Only a fragment, spliced into a line that closes the remaining braces itself.
    const std::string usage = R"("usage":{"input_tokens":7,"output_tokens":3})";
    const std::vector<std::string> lines{
        // A key given twice: its last value.
        R"({"type":"user","type":"assistant","message":{"id":"a","id":"b",)" + usage + "}}",
        R"({"type":"assistant","message":{"usage":{"input_tokens":1,"input_tokens":2}}})",
        // Numbers past 64 bits, out of range, negative, fractional, minus zero.
        R"({"type":"assistant","message":{"usage":{"input_tokens":18446744073709551616,"output_tokens":3}}})",
        R"({"type":"assistant","message":{"usage":{"input_tokens":18446744073709551615}}})",
        R"({"type":"assistant","message":{"usage":{"input_tokens":1e400}}})",
        R"({"type":"assistant","message":{"usage":{"input_tokens":-5,"output_tokens":5.0,"cache_read_input_tokens":-0}}})",
        // Nesting deeper than simdjson's default limit.
        R"({"type":"user","deep":)" + std::string(1100, '[') + std::string(1100, ']') + "}",
        // A byte-order mark, escapes, control characters, trailing text, a CR line end.
        "\xEF\xBB\xBF" R"({"type":"user","message":{"content":"bom"}})",
        R"({"type":"user","message":{"content":"lone \ud800 surrogate"}})",
        R"({"type":"user","message":{"content":"lone \udc00 low surrogate"}})",
        R"({"type":"user","message":{"content":"pair \ud83d\ude80"}})",
        R"({"type":"user","message":{"content":"an \"usage\" inside text"}})",
        "{\"type\":\"user\",\"message\":{\"content\":\"tab\there\"}}",
        R"({"type":"user"} trailing)",
        R"({"type":"user","message":{"content":"crlf"}})" "\r",
        // Usage that is no object, usage at the top level, a content array of odd items.
        R"({"type":"assistant","message":{"usage":null}})",
        R"({"type":"assistant","usage":{"input_tokens":11},"timestamp":"2025-06-01T00:00:00+14:00"})",
        R"({"type":"human","message":{"content":[{"type":"tool_result"},7,null,{"type":["text"]}]}})",
        R"(["type","usage"])",
    };
    TempDir dir;
    // Each line gets a file of its own, so that a difference points to one input and cannot be
    // hidden by another.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const fs::path file = dir / ("line" + std::to_string(i) + ".jsonl");
        // A valid, dated user line comes first, so the session has content even when the line
        // under test is rejected.
        write_file(file, R"({"type":"user","timestamp":"2025-06-01T10:00:00Z","message":{"content":"start"}})" "\n" + lines[i] + "\n");
        // Both calls take the same arguments apart from the reading mode.
        const auto fast = parse_usage_line(file, "s", "p", "1700000000", ScanReading::Fast);
        const auto plain = parse_usage_line(file, "s", "p", "1700000000", ScanReading::Plain);
        // The label is cut to 120 characters because the deeply nested line alone holds 2200
        // brackets.
        expect_same(session_json(fast), session_json(plain), lines[i].substr(0, 120));
    }
}

// Writes a small usage corpus for both tools into a temporary home before the test body runs.
class GeneratedCorpus : public ::testing::Test {
protected:
    // Declared first because the two members below build their paths from it; it is also destroyed
    // last, after they are.
    TempDir home;
    ScopedToolHome claude{"CLAUDE_CONFIG_DIR", (home / ".claude").c_str()};
    ScopedToolHome codex{"CODEX_HOME", (home / ".codex").c_str()};

    void SetUp() override {
        const fs::path script = ::tarnlex::testing::source_dir() / "bench/usage_corpus.py";
        core::Command generate = core::hidden_command("python3");
        // A fixed seed and scale ask for the same corpus on each run, so a failure can be
        // repeated.
        generate.args = {script.string(), home.path().string(), "--seed", "7", "--scale", "0.01"};
        auto done = core::run_hidden_with_timeout(generate, 120);
        // If the run gave no result, its own error is printed; if the script failed, its stderr. A
        // fatal failure here keeps the test body from running on an empty home.
        ASSERT_TRUE(done && done->success()) << (done ? done->stderr_data : done.error());
    }
};

TEST_F(GeneratedCorpus, FastAndPlainReadingGiveTheSameOverview) {
    // One object serves all the scans, so the last one can be answered from what the first left in
    // the cache.
    ClaudeTokenStats claude_stats;
    auto fast = claude_stats.scan_claude_projects(ScanReading::Fast);
    auto plain = claude_stats.scan_claude_projects(ScanReading::Plain);
    ASSERT_TRUE(fast && plain);
    // Two empty overviews would also be equal; these minimums prove that the corpus was really
    // found.
    EXPECT_GT(fast->total_sessions, 10u);
    EXPECT_GT(fast->daily_stats.size(), 10u);
    expect_same(to_json(*fast), to_json(*plain), "claude");
    // Served from the file cache: still the same.
    expect_same(to_json(*claude_stats.scan_claude_projects(ScanReading::Fast)), to_json(*plain), "claude, cached");

    CodexTokenStats codex_stats;
    auto codex_fast = codex_stats.scan_rollouts(ScanReading::Fast);
    auto codex_plain = codex_stats.scan_rollouts(ScanReading::Plain);
    ASSERT_TRUE(codex_fast && codex_plain);
    // The same guard for Codex, whose scan of a home without sessions succeeds with zeros.
    EXPECT_GT(codex_fast->total_messages, 10u);
    expect_same(to_json(*codex_fast), to_json(*codex_plain), "codex");
}

}  // namespace
}  // namespace tarnlex::quotas
