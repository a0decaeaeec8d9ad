/*
 * Builds a Markdown usage report and writes it to a file. render_markdown collects the dashboard
 * numbers and a Claude Code overview, has the months stored, and passes both records to
 * build_report, which only formats what it is given. The date range selects the daily rows and the
 * sums made from them; the dashboard figures and the project and model tables are taken as they
 * come. generate_report opens the target file only after the text is complete.
 */
#include "quotas/usage_report.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "core/agent_tools.h"
#include "core/local_time.h"
#include "core/say.h"
#include "quotas/claude_token_stats.h"
#include "quotas/limits.h"
#include "quotas/monthly_snapshot.h"

namespace tarnlex::quotas {
namespace {

// Writes the whole text, replacing what the file held; the system's text on failure.
Fallible<void> write_report_file(const std::string& path, std::string_view text) {
    // The mode applies only when the file is created, and the umask can narrow it; an existing
    // file keeps its permissions.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so the loop goes on from `done`. A call
        // interrupted by a signal before writing anything is simply repeated.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno and hide the real cause.
            const int err = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(err)));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

}  // namespace

// Thresholds are in decimal thousands: 999 stays "999", 1234 becomes "1.2K" and 2500000 becomes
// "2.5M".
std::string format_token_count(std::uint64_t count) {
    if (count < 1'000) return std::to_string(count);
    if (count < 1'000'000) return fmt::format("{:.1f}K", static_cast<double>(count) / 1'000);
    return fmt::format("{:.1f}M", static_cast<double>(count) / 1'000'000);
}

// Cuts after the last slash of either kind, so "/work/app" and "C:\work\app" both give "app"; a
// name without a slash comes back whole. The result is a view into the argument, which must
// outlive it.
std::string_view short_project_name(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string build_report(const database::DashboardStats& dashboard, const TokenStatsOverview& claude,
                         const std::string& start_date, const std::string& end_date, const std::string& generated_at) {
    std::vector<const DailyStat*> period;
    std::uint64_t input = 0, output = 0;
    double cost = 0;
    for (const auto& day : claude.daily_stats) {
        // Text comparison matches calendar order only while both bounds use the rows' "%Y-%m-%d"
        // form. Both end days are included.
        if (day.date < start_date || day.date > end_date) continue;
        period.push_back(&day);
        input += day.input_tokens;
        output += day.output_tokens;
        cost += day.cost_usd;
    }

    std::string md = "# AI 使用报告\n\n";
    md += fmt::format("**报告周期**: {} ~ {}\n\n", start_date, end_date);
    md += fmt::format("**生成时间**: {}\n\n", generated_at);
    md += "---\n\n## 概览\n\n| 指标 | 数值 |\n|------|------|\n";
    // Counts days that have a row, not the length of the period.
    md += fmt::format("| 活跃天数 | {} 天 |\n", period.size());
    md += fmt::format("| 总会话数 | {} |\n", dashboard.total_sessions);
    md += fmt::format("| 本月会话 | {} |\n", dashboard.month_sessions);
    md += fmt::format("| 连续使用 | {} 天 |\n", dashboard.streak_days);
    md += fmt::format("| 输入 Token | {} |\n", format_token_count(input));
    md += fmt::format("| 输出 Token | {} |\n", format_token_count(output));
    md += fmt::format("| 总费用 | ${:.2f} |\n", cost);
    if (!period.empty()) {
        // The average is per active day: $12 over 3 active days in a 30-day period gives $4.00.
        // The enclosing check keeps the divisor above zero.
        md += fmt::format("| 日均费用 | ${:.2f} |\n", cost / static_cast<double>(period.size()));
        md += "\n## 每日使用明细\n\n| 日期 | 输入 Token | 输出 Token | 费用 |\n|------|-----------|-----------|------|\n";
        // The rows arrive oldest first, so walking backwards puts the newest day on top.
        for (auto it = period.rbegin(); it != period.rend(); ++it)
            md += fmt::format("| {} | {} | {} | ${:.2f} |\n", (*it)->date, format_token_count((*it)->input_tokens),
                              format_token_count((*it)->output_tokens), (*it)->cost_usd);
    }
    md += "\n";

    if (!claude.project_stats.empty()) {
        double all = 0;
        // Sums every project, including those beyond the display limit, so the shares shown can
        // add up to less than 100%. With costs of 6, 3 and 1 the first gets 60.0%.
        for (const auto& p : claude.project_stats) all += p.cost_usd;
        md += "## 项目分布\n\n| 项目 | 会话数 | 费用 | 占比 |\n|------|--------|------|------|\n";
        // The list is already sorted by cost, so the first rows are the costliest.
        const std::size_t shown = std::min(claude.project_stats.size(), limits::kReportProjects);
        for (std::size_t i = 0; i < shown; ++i) {
            const auto& p = claude.project_stats[i];
            // With no cost at all the share is 0 instead of a division by zero.
            const double share = all > 0 ? p.cost_usd / all * 100 : 0;
            md += fmt::format("| {} | {} | ${:.2f} | {:.1f}% |\n", short_project_name(p.project), p.session_count,
                              p.cost_usd, share);
        }
        md += "\n";
    }
    if (!claude.model_stats.empty()) {
        md += "## 模型使用分布\n\n| 模型 | 会话数 | 费用 |\n|------|--------|------|\n";
        for (const auto& m : claude.model_stats)
            md += fmt::format("| {} | {} | ${:.2f} |\n", m.model, m.session_count, m.cost_usd);
        md += "\n";
    }
    if (!dashboard.top_projects.empty()) {
        md += "## 热门项目 (按使用次数)\n\n";
        for (std::size_t i = 0; i < dashboard.top_projects.size(); ++i)
            md += fmt::format("{}. **{}** \u2014 {} 次使用\n", i + 1, short_project_name(dashboard.top_projects[i].path),
                              dashboard.top_projects[i].use_count);
        md += "\n";
    }
    md += "---\n\n*由 Tarnlex 自动生成*\n";
    return md;
}

Fallible<std::string> render_markdown(database::Database& db, const std::string& start_date, const std::string& end_date) {
    const auto dashboard = TRY_MSG(database::get_dashboard_stats(db.read()));
    auto claude = TRY(claude_token_stats().cached_claude_stats(true));
    // Failing to store the months fails the report as well. The merge changes months and totals,
    // neither of which build_report reads, so the printed figures are the same with or without it.
    TRY(monthly_snapshot(db, std::string(core::kClaudeCode), claude));
    return build_report(dashboard, claude, start_date, end_date, core::local_now_text("%Y-%m-%d %H:%M"));
}

Fallible<void> generate_report(database::Database& db, const std::string& start_date, const std::string& end_date,
                               const std::string& save_path) {
    // Rendering comes before the file is opened and truncated, so a failure in the statistics
    // leaves an existing report as it was.
    const std::string text = TRY(render_markdown(db, start_date, end_date));
    if (auto written = write_report_file(save_path, text); !written)
        return std::unexpected(core::say("quotas.report_unwritten", "写入报告文件失败: {cause}", {written.error()}));
    return {};
}

}  // namespace tarnlex::quotas
