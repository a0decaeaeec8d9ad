#pragma once
// Area `src/quotas/` in full (docs/ARCHITECTURE.md has one line per area): Quotas (namespace
// `tarnlex::quotas`); so far the Kimi account identity of a saved login (`kimi_identity.h`: the
// JWT payload's `user_id`, else `sub`) and the Grok usage query (`grok_quota.h`: the weekly
// credits and the monthly bill, both with the Grok CLI's seven headers in its order, over HTTPS
// unless loopback, one answer enough; the caller gives the key, the base and the proxy, so this
// area never reads another tool's files), and the two files shared with the status-line script in
// the Claude folder (`shared_usage_files.h`: the Anthropic usage cache `.quota-cache.json` with
// `_cached_at`/`_account`, and the cool-down keys `<vendor>_cooldown_until`/`_streak` of
// `.statusline-refresh.lock`, 300 s doubling to 1800 s). The token statistics (`token_stats.h`:
// `TokenStatsOverview` and its rows with their JSON, and the `OverviewBuilder` both tools fill,
// which orders and cuts them): Claude Code's (`claude_token_stats.h`: the scan of `<Claude
// folder>/projects`, each file's result kept by path, modification second and size and pruned each
// scan, the 60 s overview cache with an injectable clock in `overview_cache.h`; prices, display
// names and one session's totals stay in `providers/claude_code/usage_totals.h`) and Codex's
// (`codex_token_stats.h`: the price table with its tier, the rollout walk of
// `providers/codex/rollout_files.h` with the "rollout-*.jsonl" filter). Both read through
// `line_scan.h` (files in blocks through a buffer each thread keeps, the largest files first on up
// to 8 threads, results merged strictly in listing order so sums and ties equal one thread's) and
// `json_fields.h` (simdjson's DOM with a parser per thread, nlohmann for the plain reference
// reading and for lines simdjson cannot hold; a repeated key means its last value in both), with
// local days from `local_day.h`. `ScanReading::Plain` is the one-thread nlohmann reading the fast
// one is tested against. The monthly high-water marks in `monthly_usage_snapshot`
// (`monthly_snapshot.h`), live session usage of the seven tools (`live_usage.h`, over the
// providers' own locators), the Markdown usage report (`usage_report.h`, over
// `database::get_dashboard_stats`) and the monthly snapshot job (`snapshot_job.h`, started by the
// shell into start-up's periodic-job frame). Commands in `src/commands/dashboard.cpp`. Limits in
// `limits.h`.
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
