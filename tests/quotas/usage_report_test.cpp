// The usage report: its Markdown for fixed inputs and a fixed time, the number forms, and the
// write failure.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "database/database.h"
#include "quotas/usage_report.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"
#include "support/migrated_database.h"

namespace tarnlex::quotas {
namespace {

namespace fs = std::filesystem;

// One day lies before June and two within it, in ascending order, so both the period filter and
// the newest-first order of the report show. The project costs 3 and 1 give shares of 75% and 25%.
TokenStatsOverview three_days() {
    TokenStatsOverview o;
    o.daily_stats = {{"2025-05-30", 500, 50, 0.5, 0, 0}, {"2025-06-01", 1'500, 999, 1.234, 0, 0}, {"2025-06-02", 2'345'678, 1'000, 2.5, 0, 0}};
    o.project_stats = {{"-home-me-site", 0, 0, 3.0, 2}, {"/work/api", 0, 0, 1.0, 1}};
    o.model_stats = {{"Claude Opus 4", 0, 0, 4.0, 3}};
    return o;
}

// The two top projects use a Windows path and a Unix path, so the shortening of both kinds of
// separator is covered in the full report as well.
database::DashboardStats dashboard() {
    database::DashboardStats d;
    d.total_sessions = 42;
    d.month_sessions = 7;
    d.streak_days = 3;
    d.top_projects = {{"D:\\work\\app", 9, "2025-06-01"}, {"/home/me/site", 4, "2025-05-01"}};
    return d;
}

TEST(UsageReport, NumberFormsAndShortNames) {
    // The unit is chosen before rounding: 999,999 is below a million, so it is divided by a
    // thousand and rounds to "1000.0K" instead of turning into "1.0M".
    const std::vector<std::pair<std::uint64_t, std::string>> counts{
        {0, "0"}, {999, "999"}, {1'000, "1.0K"}, {1'500, "1.5K"}, {999'999, "1000.0K"}, {1'000'000, "1.0M"}, {2'345'678, "2.3M"}};
    for (const auto& [n, text] : counts) EXPECT_EQ(format_token_count(n), text) << n;
    // The short name is what follows the last slash or backslash. A name with neither stays whole,
    // and one that ends in a separator gives an empty text.
    EXPECT_EQ(short_project_name("D:\\work\\app"), "app");
    EXPECT_EQ(short_project_name("/home/me/site"), "site");
    EXPECT_EQ(short_project_name("-work-app"), "-work-app");
    EXPECT_EQ(short_project_name("trailing/"), "");
}

TEST(UsageReport, TwoDaysOfThePeriod) {
    // Only the daily rows are cut to the period. Input is 1,500 + 2,345,678 = 2,347,178, shown as
    // 2.3M; output is 999 + 1,000 = 1,999, shown as 2.0K. The cost 1.234 + 2.5 = 3.734 shows as
    // $3.73, and its average over the 2 active days, 1.867, as $1.87. Averaging the rounded total
    // would hide the difference between the two. Session counts, projects and models come through
    // as given.
    const std::string expected =
        "# AI 使用报告\n\n"
        "**报告周期**: 2025-06-01 ~ 2025-06-30\n\n"
        "**生成时间**: 2025-07-01 09:30\n\n"
        "---\n\n## 概览\n\n| 指标 | 数值 |\n|------|------|\n"
        "| 活跃天数 | 2 天 |\n| 总会话数 | 42 |\n| 本月会话 | 7 |\n| 连续使用 | 3 天 |\n"
        "| 输入 Token | 2.3M |\n| 输出 Token | 2.0K |\n| 总费用 | $3.73 |\n| 日均费用 | $1.87 |\n\n"
        "## 每日使用明细\n\n| 日期 | 输入 Token | 输出 Token | 费用 |\n|------|-----------|-----------|------|\n"
        "| 2025-06-02 | 2.3M | 1.0K | $2.50 |\n| 2025-06-01 | 1.5K | 999 | $1.23 |\n\n"
        "## 项目分布\n\n| 项目 | 会话数 | 费用 | 占比 |\n|------|--------|------|------|\n"
        "| -home-me-site | 2 | $3.00 | 75.0% |\n| api | 1 | $1.00 | 25.0% |\n\n"
        "## 模型使用分布\n\n| 模型 | 会话数 | 费用 |\n|------|--------|------|\n| Claude Opus 4 | 3 | $4.00 |\n\n"
        "## 热门项目 (按使用次数)\n\n1. **app** — 9 次使用\n2. **site** — 4 次使用\n\n"
        "---\n\n*由 Tarnlex 自动生成*\n";
    EXPECT_EQ(build_report(dashboard(), three_days(), "2025-06-01", "2025-06-30", "2025-07-01 09:30"), expected);
}

TEST(UsageReport, APeriodWithoutRowsKeepsTheRest) {
    auto d = dashboard();
    d.top_projects.clear();
    // With no active day there is no average cost line, as there is nothing to divide by, and no
    // daily table. The empty top project list drops its section too, while projects and models
    // stay.
    const std::string expected =
        "# AI 使用报告\n\n"
        "**报告周期**: 2025-06-02 ~ 2025-06-01\n\n"
        "**生成时间**: 2025-07-01 09:30\n\n"
        "---\n\n## 概览\n\n| 指标 | 数值 |\n|------|------|\n"
        "| 活跃天数 | 0 天 |\n| 总会话数 | 42 |\n| 本月会话 | 7 |\n| 连续使用 | 3 天 |\n"
        "| 输入 Token | 0 |\n| 输出 Token | 0 |\n| 总费用 | $0.00 |\n\n"
        "## 项目分布\n\n| 项目 | 会话数 | 费用 | 占比 |\n|------|--------|------|------|\n"
        "| -home-me-site | 2 | $3.00 | 75.0% |\n| api | 1 | $1.00 | 25.0% |\n\n"
        "## 模型使用分布\n\n| 模型 | 会话数 | 费用 |\n|------|--------|------|\n| Claude Opus 4 | 3 | $4.00 |\n\n"
        "---\n\n*由 Tarnlex 自动生成*\n";
    // Reversed dates select nothing.
    EXPECT_EQ(build_report(d, three_days(), "2025-06-02", "2025-06-01", "2025-07-01 09:30"), expected);
    // One day when both ends are that day; none for text that is no date.
    EXPECT_NE(build_report(d, three_days(), "2025-05-30", "2025-05-30", "x").find("| 活跃天数 | 1 天 |"), std::string::npos);
    EXPECT_NE(build_report(d, three_days(), "june", "july", "x").find("| 活跃天数 | 0 天 |"), std::string::npos);
}

TEST(UsageReport, TenProjectsSharedOverAll) {
    TokenStatsOverview o;
    // Costs run from 12 down to 1 and add up to 78. The share is of that sum, not of the ten rows
    // listed: 12 / 78 is 15.4%, where the listed rows alone, 75 in all, would give 16.0%. The last
    // listed project is number 9 with 3 / 78 = 3.8%.
    for (int i = 0; i < 12; ++i) o.project_stats.push_back({fmt::format("/p/{}", i), 0, 0, 12.0 - i, 1});  // 78 in all
    const std::string md = build_report({}, o, "a", "b", "x");
    EXPECT_NE(md.find("| 0 | 1 | $12.00 | 15.4% |\n"), std::string::npos);
    EXPECT_NE(md.find("| 9 | 1 | $3.00 | 3.8% |\n"), std::string::npos);
    EXPECT_EQ(md.find("| 10 |"), std::string::npos);
    // No model rows, so the heading is left out along with the table.
    EXPECT_EQ(md.find("## 模型使用分布"), std::string::npos);
}

TEST(UsageReport, AFailedWriteSaysSoAndWritesNothing) {
    tarnlex::testing::TempDir home;
    // Points the tool's configuration at an empty folder under the temp directory for the length
    // of the test.
    tarnlex::testing::ScopedToolHome claude{"CLAUDE_CONFIG_DIR", (home / "claude").c_str()};
    fs::create_directories(home / "claude");
    auto db = ::tarnlex::testing::open_migrated_database(home / "sessions.db");
    ASSERT_TRUE(db);
    // The parent folder is not created for the caller; the system's own error text ends up in the
    // message.
    auto missing = generate_report(**db, "2025-06-01", "2025-06-30", (home / "no-folder" / "report.md").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "写入报告文件失败: No such file or directory");
    // A plain file where a folder is needed gives a different system error, which must come
    // through as itself.
    tarnlex::testing::write_file(home / "a-file", "");
    auto under_file = generate_report(**db, "2025-06-01", "2025-06-30", (home / "a-file" / "report.md").string());
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error(), "写入报告文件失败: Not a directory");

    const fs::path report = home / "report.md";
    // The old file is longer than a report without usage data, so writing over it without cutting
    // it first would leave x characters at the end.
    tarnlex::testing::write_file(report, std::string(10'000, 'x'));
    ASSERT_TRUE(generate_report(**db, "2025-06-01", "2025-06-30", report.string()));
    const std::string written = tarnlex::testing::read_file(report);
    EXPECT_TRUE(written.starts_with("# AI 使用报告\n\n**报告周期**: 2025-06-01 ~ 2025-06-30\n")) << written;
    EXPECT_TRUE(written.ends_with("*由 Tarnlex 自动生成*\n"));  // the old content replaced whole
}

}  // namespace
}  // namespace tarnlex::quotas
