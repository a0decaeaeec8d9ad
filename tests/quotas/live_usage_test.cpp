// Live session usage of each tool over stores written under a temporary HOME (OpenCode's made
// with the sqlite3 program), and the command's null answers.
#include <gtest/gtest.h>

#include <ctime>
#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "database/database.h"
#include "quotas/live_usage.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"
#include "stats_helpers.h"
#include "support/migrated_database.h"

namespace tarnlex::quotas {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::ScopedToolHome;
using tarnlex::testing::TempDir;
using testing::set_mtime;
using tarnlex::testing::write_file;

// Checks what a running session reports as its tokens, context and cost, for each tool that keeps
// a local store. A test writes a store in the tool's own format under a temporary home, then asks
// for a session by reference and checks the sums. Most go through read_live_usage; the
// blank-reference and Claude Code tests also use get_live_session_usage, which takes the database.
// Throughout, a turn is a record with non-zero usage, turn values come from the last such record
// and session values add them up. The helper here joins JSON records into the one-per-line text of
// the log files.
std::string lines(std::initializer_list<json> records) {
    std::string out;
    for (const auto& r : records) out += core::dump_json(r) + "\n";
    return out;
}


// Points each tool's home variable into one temporary directory, so no real session of the user is
// read.
class LiveUsage : public ::testing::Test {
protected:
    // Must stay the first member: the variables below take their paths from it, and they are
    // restored before it is destroyed.
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedToolHome claude_env{"CLAUDE_CONFIG_DIR", (home / "claude").string()};
    ScopedToolHome codex_env{"CODEX_HOME", (home / "codex").string()};
    ScopedToolHome pi_env{"PI_CODING_AGENT_DIR", (home / "pi").string()};
    ScopedToolHome codebuddy_env{"CODEBUDDY_CONFIG_DIR", (home / "codebuddy").string()};
    ScopedToolHome kimi_env{"KIMI_CODE_HOME", (home / "kimi").string()};
    ScopedToolHome grok_env{"GROK_HOME", (home / "grok").string()};
    ScopedEnv xdg_env{"XDG_DATA_HOME", (home / "data").c_str()};
    std::shared_ptr<database::Database> db;

    void SetUp() override {
        auto opened = ::tarnlex::testing::open_migrated_database(home / "sessions.db");
        ASSERT_TRUE(opened);
        db = *opened;
    }
    // Expects a session to be found. On failure it records the error and returns an empty usage,
    // so the caller's checks go on without dereferencing nothing.
    LiveSessionUsage read(const std::string& provider, const std::string& ref, const std::string& project = "") {
        auto usage = read_live_usage(provider, ref, project);
        EXPECT_TRUE(usage) << usage.error();
        EXPECT_TRUE(usage && *usage) << provider << " " << ref;
        return usage && *usage ? **usage : LiveSessionUsage{};
    }
    // True only when the read succeeded and found nothing; an error is reported as a test failure
    // and does not pass for "none".
    bool none(const std::string& provider, const std::string& ref) {
        auto usage = read_live_usage(provider, ref, "");
        EXPECT_TRUE(usage) << usage.error();
        return usage && !*usage;
    }
};

TEST_F(LiveUsage, BlankReferencesAndUnknownToolsGiveNull) {
    // Three spaces are not an empty string, so this covers references that are blank only after
    // trimming.
    for (const char* tool : {"claude-code", "codex", "opencode", "grok", "kimi-code", "codebuddy", "pi"}) {
        auto usage = get_live_session_usage(*db, tool, "   ", std::nullopt);
        ASSERT_TRUE(usage) << tool;
        EXPECT_FALSE(*usage) << tool;
    }
    // The reference is a usable one here, so the null comes from the tool, and it is an answer
    // rather than an error.
    auto gemini = get_live_session_usage(*db, "gemini", "abc", std::nullopt);
    ASSERT_TRUE(gemini);
    EXPECT_FALSE(*gemini);
}

TEST_F(LiveUsage, ClaudeCodeCountsTurnsAndTodaysCost) {
    // Written in UTC with a Z suffix, and taken from the clock because the cost of today is
    // checked below.
    const std::string now = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr)));
    // Three assistant lines: a normal turn, an all-zero line with a placeholder model, and a turn
    // that names no model.
    write_file(home / "claude/projects/-work-app/s1.jsonl",
               lines({json{{"type", "assistant"},
                           {"requestId", "r1"},
                           {"message", {{"id", "m1"}, {"model", "claude-haiku-4-5"}, {"usage", {{"input_tokens", 1000}, {"output_tokens", 100}}}}}},
                      json{{"type", "assistant"},
                           {"message", {{"id", "m2"}, {"model", "<synthetic>"}, {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}}}},
                      json{{"type", "assistant"},
                           {"requestId", "r3"},
                           {"message", {{"id", "m3"}, {"usage", {{"input_tokens", 2000}, {"cache_read_input_tokens", 10}}}}}}}));
    set_mtime(home / "claude/projects/-work-app/s1.jsonl", 1'700'000'000);  // its undated lines are not today's
    // The command adds today's cost from the statistics, which need a dated, counted session.
    write_file(home / "claude/projects/-work-app/today.jsonl",
               lines({json{{"type", "user"}, {"timestamp", now}, {"message", {{"content", "hi"}}}},
                      json{{"type", "assistant"},
                           {"timestamp", now},
                           {"message", {{"id", "t1"}, {"model", "claude-opus-4-1"}, {"usage", {{"output_tokens", 1000}}}}}}}));
    // The full command is used instead of read(), because the reader alone does not add the cost
    // of today.
    auto usage = get_live_session_usage(*db, "claude-code", "s1", std::string("/work/app"));
    ASSERT_TRUE(usage) << usage.error();
    ASSERT_TRUE(*usage);
    const auto& u = **usage;
    EXPECT_EQ(u.model, "claude-haiku-4-5");  // "<synthetic>" is no model
    EXPECT_EQ(u.turn_count, 2u);             // the all-zero line is no turn
    // Turn values are those of the last counted line, not a sum.
    EXPECT_EQ(u.turn_input_tokens, 2000u);
    EXPECT_EQ(u.session_input_tokens, 3000u);
    // Context is the last turn's input plus its cache reads: 2000 + 10.
    EXPECT_EQ(u.context_tokens, 2010u);
    // The first turn costs 0.001 for 1000 input and 0.0005 for 100 output tokens. The second costs
    // 0.002 for input and 0.000001 for 10 cache reads: it names no model, so it is priced at the
    // rates of the model seen before it.
    EXPECT_NEAR(u.session_cost_usd, 0.0015 + 0.002001, 1e-12);
    // Only today.jsonl counts: 1000 output tokens at 75 dollars per million give 0.075.
    EXPECT_NEAR(u.today_cost_usd, 0.075, 1e-12);
    EXPECT_TRUE(u.cost_available);
    EXPECT_FALSE(u.cost_is_estimate);

    // A session file without usage still gives a result, with zeros and the model "unknown"; only
    // a missing file gives null.
    write_file(home / "claude/projects/-work-app/quiet.jsonl", lines({json{{"type", "user"}, {"message", {{"content", "x"}}}}}));
    const auto quiet = read("claude-code", "quiet", "/work/app");
    EXPECT_EQ(quiet.turn_count, 0u);
    EXPECT_EQ(quiet.model, "unknown");
    EXPECT_TRUE(none("claude-code", "missing"));
}

TEST_F(LiveUsage, CodexFindsTheFileByNameBeforeContent) {
    const fs::path day = home / "codex/sessions/2025/06/01";
    // Left open inside last_token_usage, so each use below appends the counts and the closing
    // braces.
    const std::string tokens_line = R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":)";
    write_file(day / "rollout-2025-06-01T08-00-00-sess1.jsonl",
               R"({"type":"session_meta","payload":{"id":"sess1"}})" "\n"
               R"({"type":"turn_context","payload":{"model":"gpt-5.5"}})" "\n" +
                   tokens_line + R"({"input_tokens":1000,"cached_input_tokens":1200,"output_tokens":0}}}})" "\n" +
                   tokens_line + R"({"input_tokens":0,"output_tokens":0},"model_context_window":128000}}})" "\n");
    // Newer, and its first line names the same session: the name wins.
    write_file(day / "rollout-2025-06-01T09-00-00-other.jsonl",
               R"({"type":"session_meta","payload":{"id":"sess1"}})" "\n" + tokens_line +
                   R"({"input_tokens":5,"output_tokens":5}}}})" "\n");
    // The file with the right name is made 100 seconds older, so picking the newest match would
    // return the wrong session.
    set_mtime(day / "rollout-2025-06-01T08-00-00-sess1.jsonl", 1'700'000'000);
    set_mtime(day / "rollout-2025-06-01T09-00-00-other.jsonl", 1'700'000'100);

    const auto u = read("codex", "sess1");
    // The second event has zero tokens and is no turn, yet its context window is kept.
    EXPECT_EQ(u.turn_count, 1u);
    EXPECT_EQ(u.model, "gpt-5.5");
    EXPECT_EQ(u.context_window, 128'000u);  // from an event that itself counts for nothing
    // Input already includes the cached part here, so context is the input alone and the 1200 are
    // not added.
    EXPECT_EQ(u.context_tokens, 1000u);
    EXPECT_EQ(u.turn_cache_read_tokens, 1200u);
    // 1000 - 1200 would be negative, so the uncached part is 0 and only the 1200 cached tokens are
    // charged, at 0.5 dollars per million: 0.0006.
    EXPECT_NEAR(u.turn_cost_usd, 1200 * 0.5 / 1e6, 1e-15);  // no negative uncached part
    EXPECT_TRUE(u.cost_is_estimate);

    // Found by content when no name matches.
    write_file(day / "rollout-2025-06-01T10-00-00-third.jsonl", R"({"type":"session_meta","payload":{"id":"by-meta"}})" "\n");
    // The file name holds "third", so only the id in its first line can match. With no token
    // events the session is found but has no turns.
    EXPECT_EQ(read("codex", "by-meta").turn_count, 0u);
    EXPECT_TRUE(none("codex", "nowhere"));
}

TEST_F(LiveUsage, GrokPiCodeBuddyAndKimiCode) {
    const fs::path grok = home / "grok/sessions/g1/s-grok";
    // The model comes from this summary; the usage records in updates.jsonl do not name one.
    write_file(grok / "summary.json", R"({"info":{"session_id":"s-grok"},"current_model_id":"grok-4"})");
    write_file(grok / "updates.jsonl",
               lines({json{{"params", {{"update", {{"sessionUpdate", "turn_completed"},
                                                 {"usage", {{"inputTokens", 10}, {"cachedReadTokens", 5}, {"costUsdTicks", 12'345'000'000}}}}}}}},
                      json{{"params", {{"update", {{"sessionUpdate", "agent_message_chunk"}}}}}}}));
    const auto g = read("grok", "s-grok");
    // The cost is taken from the record: 12,345,000,000 ticks are 1.2345 dollars, so one dollar is
    // 10,000,000,000 ticks.
    EXPECT_NEAR(g.turn_cost_usd, 1.2345, 1e-12);
    EXPECT_NEAR(g.session_cost_usd, 1.2345, 1e-12);
    // Unlike Codex, cached reads are counted beside the input: 10 + 5.
    EXPECT_EQ(g.context_tokens, 15u);
    EXPECT_EQ(g.model, "grok-4");
    write_file(home / "grok/sessions/g1/s-quiet/summary.json", R"({"info":{"session_id":"s-quiet"}})");
    write_file(home / "grok/sessions/g1/s-quiet/updates.jsonl", "\n");
    // A Grok session without any usage gives null, where a quiet Claude Code session gives zeros.
    EXPECT_TRUE(none("grok", "s-quiet"));

    // The reference is only the part of the file name after the underscore. The user message
    // carries no usage and adds nothing.
    write_file(home / "pi/sessions/--work-app--/2025-06-01T08-00-00_pi1.jsonl",
               lines({json{{"type", "message"}, {"message", {{"role", "user"}, {"content", "x"}}}},
                      json{{"type", "message"},
                           {"message", {{"model", "kimi-k2"}, {"usage", {{"input", 100}, {"output", 7}, {"cacheRead", 3}, {"cost", {{"total", 0.5}}}}}}}}}));
    const auto p = read("pi", "pi1");
    // Input plus cache reads, 100 + 3; the 7 output tokens stay out of the context.
    EXPECT_EQ(p.context_tokens, 103u);
    EXPECT_EQ(p.session_cost_usd, 0.5);
    EXPECT_EQ(p.model, "kimi-k2");

    // Usage appears in two shapes, camel case under providerData and snake case under message, and
    // both must be read.
    write_file(home / "codebuddy/projects/work-app/cb1.jsonl",
               lines({json{{"providerData", {{"messageId", "a"}, {"model", "glm"}, {"usage", {{"inputTokens", 30}, {"outputTokens", 3}}}}}},
                      json{{"providerData", {{"messageId", "a"}, {"usage", {{"inputTokens", 30}, {"outputTokens", 3}}}}}},
                      json{{"message", {{"usage", {{"input_tokens", 40}, {"output_tokens", 4}}}}}}}));
    const auto c = read("codebuddy", "cb1");
    EXPECT_EQ(c.turn_count, 2u);  // the repeated message id once
    // 30 + 40; counting the repeated message again would give 100.
    EXPECT_EQ(c.session_input_tokens, 70u);
    EXPECT_EQ(c.context_tokens, 40u);
    // Taken from the first record, as the later ones name no model and must not clear it.
    EXPECT_EQ(c.model, "glm");
    EXPECT_FALSE(c.cost_available);

    // A record with scope "step" is skipped, which keeps its 1000 tokens out of the sums; a record
    // with no scope counts as a turn.
    write_file(home / "kimi/sessions/ws1/k1/agents/main/wire.jsonl",
               lines({json{{"type", "usage.record"}, {"usageScope", "turn"}, {"model", "kimi-for-coding"},
                           {"usage", {{"inputOther", 10}, {"output", 4}, {"inputCacheRead", 7}}}},
                      json{{"type", "usage.record"}, {"usageScope", "step"}, {"usage", {{"inputOther", 1000}}}},
                      json{{"type", "usage.record"}, {"usage", {{"inputOther", 1}, {"inputCacheCreation", 2}}}}}));
    const auto k = read("kimi-code", "k1");
    EXPECT_EQ(k.turn_count, 2u);
    // Only inputOther is summed, 10 + 1; cache reads and writes are kept apart.
    EXPECT_EQ(k.session_input_tokens, 11u);
    // The last record gives 1 input plus 2 written to the cache.
    EXPECT_EQ(k.context_tokens, 3u);
    EXPECT_EQ(k.model, "kimi-for-coding");
}

TEST_F(LiveUsage, OpenCodeFromItsDatabase) {
    // Must run before the store is created below.
    EXPECT_TRUE(none("opencode", "ses_a"));  // no store: nothing to show
    const fs::path store = home / "data/opencode/opencode.db";
    fs::create_directories(store.parent_path());
    core::Command sqlite = core::hidden_command("sqlite3");
    // m2 is inserted before m1 although it was created later, so the reader cannot rely on
    // insertion order to find the last turn. m3 has no tokens and m4 is a user message, so neither
    // is a turn.
    sqlite.args = {store.string(),
                   "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, data TEXT);"
                   "INSERT INTO message VALUES"
                   " ('m2', 'ses_a', 2, '{\"role\":\"assistant\",\"modelID\":\"glm-4.6\",\"tokens\":{\"input\":10,\"output\":5,\"cache\":{\"read\":3,\"write\":2}}}'),"
                   " ('m1', 'ses_a', 1, '{\"role\":\"assistant\",\"tokens\":{\"input\":1,\"output\":1,\"cache\":{}}}'),"
                   " ('m3', 'ses_a', 3, '{\"role\":\"assistant\",\"tokens\":{\"input\":0,\"output\":0}}'),"
                   " ('m4', 'ses_a', 4, '{\"role\":\"user\",\"tokens\":{\"input\":99}}');"};
    auto made = core::run_hidden_with_timeout(sqlite, 30);
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_data : made.error());

    const auto u = read("opencode", "ses_a");
    EXPECT_EQ(u.turn_count, 2u);
    // From m2: 10 input + 3 cache reads + 2 cache writes.
    EXPECT_EQ(u.context_tokens, 15u);
    EXPECT_EQ(u.turn_cache_creation_tokens, 2u);
    EXPECT_EQ(u.model, "glm-4.6");
    // Once the store exists, an unknown session gives zeros rather than the null returned without
    // a store.
    const auto empty = read("opencode", "ses_none");
    EXPECT_EQ(empty.turn_count, 0u);
    EXPECT_EQ(empty.model, "unknown");
}

}  // namespace
}  // namespace tarnlex::quotas
