#pragma once
// Quota queries, token statistics, and the usage files shared with the status line.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// The Markdown usage report of a period: the Claude Code token statistics (rescanned for every
// report) and the dashboard's session counters, previewed as text or written to a file.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "database/dashboard.h"
#include "quotas/token_stats.h"

namespace tarnlex::quotas {

// 999 → "999", 1,500 → "1.5K", 2,345,678 → "2.3M" (999,999 is "1000.0K": the K form holds below a million).
std::string format_token_count(std::uint64_t count);
// The text after the last "/" or "\" ("D:\work\app" → "app"); the whole text without either.
std::string_view short_project_name(std::string_view path);

// The document itself. The period [start_date, end_date] picks daily rows by comparing texts, so
// a reversed or malformed period picks none; `generated_at` is the local "%Y-%m-%d %H:%M".
std::string build_report(const database::DashboardStats& dashboard, const TokenStatsOverview& claude,
                         const std::string& start_date, const std::string& end_date, const std::string& generated_at);

// `report::render_markdown`: the dashboard, a forced Claude Code scan and its monthly snapshot,
// then the document; the first failure's text.
Fallible<std::string> render_markdown(database::Database& db, const std::string& start_date, const std::string& end_date);
// Writes the report to `save_path` (created or replaced; its folder must exist); a failed write
// gives "写入报告文件失败: {}".
Fallible<void> generate_report(database::Database& db, const std::string& start_date, const std::string& end_date,
                               const std::string& save_path);

}  // namespace tarnlex::quotas
