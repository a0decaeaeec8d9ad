#pragma once
// Claude Code's token statistics over every transcript under <Claude folder>/projects: one
// session per "*.jsonl", each assistant reply counted once, priced by the one Claude price table
// (providers/claude_code/usage_totals.h). Unchanged files are not read again (path, modification
// second and size), and the finished overview is reused for a minute.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/error.h"
#include "quotas/overview_cache.h"
#include "quotas/token_stats.h"

namespace tarnlex::quotas {

// How a scan reads its lines: simdjson on several threads with the file cache, or nlohmann one
// line after another on one thread without any cache (the reference the fast reading is held to).
enum class ScanReading { Fast, Plain };

// One session file read whole into its statistics with its day rows. `last_modified` is the
// file's modification time in decimal Unix seconds (or ""), whose local day books lines without
// a timestamp. A file that cannot be opened gives zero counts and an empty model.
SessionTokenStats parse_usage_line(const std::filesystem::path& path, const std::string& session_id,
                                   const std::string& project, const std::string& last_modified,
                                   ScanReading reading = ScanReading::Fast);

class ClaudeTokenStats {
public:
    explicit ClaudeTokenStats(StatsClock clock = std::chrono::steady_clock::now) : overview_(std::move(clock)) {}

    // Every session with a counted message; errors: the home or Claude folder missing
    // ("未找到 {} 目录…"), the projects folder unlistable (the system's text). No projects folder
    // gives an empty overview.
    Fallible<TokenStatsOverview> scan_claude_projects(ScanReading reading = ScanReading::Fast);
    // The overview of the last minute unless forced, else a new scan.
    Fallible<TokenStatsOverview> cached_claude_stats(bool force_refresh);

    // The number of files the file cache holds.
    std::size_t cached_files() const;

private:
    struct CachedFile {
        std::int64_t modified = 0;
        std::uint64_t size = 0;
        SessionTokenStats stats;
    };

    OverviewCache overview_;
    mutable std::mutex files_mutex_;
    std::unordered_map<std::string, CachedFile> files_;
};

// The process's one Claude statistics, behind `get_token_stats`, the report, live usage and the
// monthly snapshot job.
ClaudeTokenStats& claude_token_stats();

}  // namespace tarnlex::quotas
