// Codex's token statistics: the price table with its tier, the rollout walk, and a scan over
// rollouts written under a temporary CODEX_HOME.
#include <gtest/gtest.h>

#include <ctime>
#include <fmt/format.h>

#include "quotas/codex_token_stats.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"
#include "stats_helpers.h"

namespace tarnlex::quotas {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::ScopedToolHome;
using tarnlex::testing::TempDir;
using testing::UtcZone;
using tarnlex::testing::write_file;

std::string meta(const std::string& cwd) {
    return R"({"timestamp":"2025-06-01T08:00:00Z","type":"session_meta","payload":{"id":"x","cwd":")" + cwd + "\"}}\n";
}
std::string turn(const std::string& model) {
    return R"({"timestamp":"2025-06-01T08:00:01Z","type":"turn_context","payload":{"model":")" + model + "\"}}\n";
}
std::string tokens(const std::string& stamp, std::uint64_t input, std::uint64_t cached, std::uint64_t output) {
    return fmt::format(R"({{{}"type":"event_msg","payload":{{"type":"token_count","info":{{"last_token_usage":)"
                       R"({{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{}}},"model_context_window":272000}}}}}})"
                       "\n",
                       stamp.empty() ? "" : "\"timestamp\":\"" + stamp + "\",", input, cached, output);
}

TEST(CodexPrices, RowsTiersAndEventCost) {
    struct Case {
        std::string model;
        std::uint64_t tier;
        CodexPrices prices;
    };
    const std::vector<Case> cases{
        {"gpt-5.4", 300'000, {5, 0.5, 22.5}},       {"gpt-5.4", 272'000, {2.5, 0.25, 15}},
        {"GPT-5.5-PRO", 1, {30, 30, 180}},          {"gpt-5.5", 1'000'000, {5, 0.5, 30}},
        {"gpt-6-astra", 272'001, {20, 2, 75}},      {"gpt-5.3-codex", 1, {1.75, 0.175, 14}},
        {"gpt-4o-mini", 1, {2, 0.5, 8}},            {"o4-mini", 1, {1.1, 0.275, 4.4}},
        {"gpt-5", 1, {1.25, 0.125, 10}},            {"unknown", 1, {1.25, 0.125, 10}},
    };
    for (const auto& c : cases) {
        const auto p = codex_cost(c.model, c.tier);
        EXPECT_EQ(p.input, c.prices.input) << c.model << " " << c.tier;
        EXPECT_EQ(p.cached_input, c.prices.cached_input) << c.model;
        EXPECT_EQ(p.output, c.prices.output) << c.model;
    }
    EXPECT_NEAR(codex_event_cost(codex_cost("gpt-5.5", 1'000'000), 1'000'000, 400'000, 100'000), 6.2, 1e-12);
    // More cached than input: no negative uncached part.
    EXPECT_NEAR(codex_event_cost({1, 10, 0}, 1000, 1200, 0), 0.012, 1e-15);
}

class CodexStats : public ::testing::Test {
protected:
    UtcZone zone;
    TempDir home;
    ScopedToolHome codex_home{"CODEX_HOME", (home / "codex").c_str()};
    fs::path sessions = home / "codex" / "sessions";
    CodexTokenStats stats;
};

TEST_F(CodexStats, WalksSevenLevelsAndOnlyRolloutNames) {
    const fs::path deep = sessions / "1/2/3/4/5/6";
    for (const auto& p : {deep / "rollout-ok.jsonl", deep / "7" / "rollout-too-deep.jsonl", sessions / "notes.jsonl",
                          sessions / "rollout-x.json", sessions / "2025" / "rollout-a.jsonl"})
        write_file(p, "");
    std::vector<std::string> found;
    for (const auto& p : find_rollout_files(sessions)) found.push_back(fs::relative(p, sessions).string());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"1/2/3/4/5/6/rollout-ok.jsonl", "2025/rollout-a.jsonl"}));
}

TEST_F(CodexStats, ScansRolloutsIntoTheOverview) {
    // Session a: an event before any turn context is priced as "unknown"; a zero event with cached
    // tokens is ignored; one event has no timestamp (counted, no day).
    write_file(sessions / "2025/06/01/rollout-2025-06-01T08-00-00-a.jsonl",
               meta("/work/app") + tokens("2025-06-01T08:00:00Z", 1000, 0, 0) + turn("gpt-5.5") +
                   tokens("2025-06-01T09:00:00Z", 1'000'000, 400'000, 100'000) + tokens("2025-06-01T09:30:00Z", 0, 500, 0) +
                   tokens("", 2000, 0, 0) + "not json\n" + turn("gpt-5.4"));
    // Session b: no cwd, one event the next day.
    write_file(sessions / "2025/06/02/rollout-2025-06-02T08-00-00-b.jsonl",
               turn("gpt-5-mini") + tokens("2025-06-02T10:00:00Z", 1'000'000, 0, 0));
    // Session c: nothing counted, dropped.
    write_file(sessions / "2025/06/02/rollout-2025-06-02T09-00-00-c.jsonl", meta("/work/c") + tokens("2025-06-02T10:00:00Z", 0, 9, 0));

    auto o = stats.scan_rollouts();
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->total_sessions, 2u);
    EXPECT_EQ(o->total_messages, 4u);
    EXPECT_EQ(o->total_input_tokens, 2'003'000u);
    EXPECT_EQ(o->total_cache_read_tokens, 400'000u);
    EXPECT_EQ(o->total_cache_creation_tokens, 0u);

    ASSERT_EQ(o->session_stats.size(), 2u);
    const auto& a = o->session_stats[0];
    EXPECT_EQ(a.session_id, "2025-06-01T08-00-00-a");
    EXPECT_EQ(a.project, "/work/app");
    EXPECT_EQ(a.model, "gpt-5.4");                    // the last turn context
    EXPECT_EQ(a.last_modified, "2025-06-01T09:00:00Z");  // the last counted event with a timestamp
    EXPECT_EQ(a.message_count, 3u);
    // 1000 unknown input (0.00125) + 6.2 on gpt-5.5 + 2000 on gpt-5.5 input (0.01).
    EXPECT_NEAR(a.total_cost_usd, 0.00125 + 6.2 + 0.01, 1e-12);
    const auto& b = o->session_stats[1];
    EXPECT_EQ(b.project, "");
    EXPECT_NEAR(b.total_cost_usd, 0.25, 1e-12);

    std::vector<std::string> projects;
    for (const auto& p : o->project_stats) projects.push_back(fmt::format("{} {}", p.project, p.session_count));
    EXPECT_EQ(projects, (std::vector<std::string>{"/work/app 1", "unknown 1"}));
    // Model rows by the model of each event; a session counts on its last turn context's model
    // only when that row exists (gpt-5.4 got no event).
    std::vector<std::string> models;
    for (const auto& m : o->model_stats) models.push_back(fmt::format("{} {} {}", m.model, m.input_tokens, m.session_count));
    EXPECT_EQ(models, (std::vector<std::string>{"gpt-5.5 1002000 0", "gpt-5-mini 1000000 1", "unknown 1000 0"}));

    std::vector<std::string> days;
    for (const auto& d : o->daily_stats) days.push_back(fmt::format("{} {} {}", d.date, d.input_tokens, d.cache_read_tokens));
    EXPECT_EQ(days, (std::vector<std::string>{"2025-06-01 1001000 400000", "2025-06-02 1000000 0"}));
    ASSERT_EQ(o->monthly_stats.size(), 1u);
    EXPECT_EQ(o->monthly_stats[0].input_tokens, 2'001'000u);
}

TEST_F(CodexStats, NoSessionsFolderIsAnEmptyOverview) {
    auto o = stats.scan_rollouts();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->total_sessions, 0u);
    EXPECT_TRUE(o->model_stats.empty());
}

}  // namespace
}  // namespace tarnlex::quotas
