#pragma once
// The small read-side queries of the start page and the database-information commands:
// dashboard counters, the activity heat map, install history, session clean-up, file size,
// and the per-host tool path overrides.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "database/database.h"

namespace tarnlex::database {

struct DashboardProject {
    std::string path;
    std::int32_t use_count = 0;
    std::string last_used;
};

struct DashboardStats {
    std::uint32_t today_sessions = 0;
    std::uint32_t week_sessions = 0;
    std::uint32_t month_sessions = 0;
    std::uint32_t total_sessions = 0;
    std::uint32_t active_sessions = 0;
    std::uint32_t streak_days = 0;
    std::uint32_t total_snippets = 0;
    std::optional<std::string> top_snippet_title;
    std::vector<DashboardProject> top_projects;
};

struct ActivityDay {
    std::string date;
    std::uint32_t count = 0;
};

struct ToolInstallRecord {
    std::int64_t id = 0;
    std::string tool_id;
    std::string version;
    std::optional<std::string> previous_version;
    std::string status;
    std::string npm_package;
    std::string installed_at;
};

nlohmann::ordered_json to_json(const DashboardStats& stats);
nlohmann::ordered_json to_json(const ActivityDay& day);
nlohmann::ordered_json to_json(const ToolInstallRecord& record);

// All statements under one hold of the handle's lock, so the figures are one consistent view.
Result<DashboardStats> get_dashboard_stats(ConnectionHandle& handle);
// Counts consecutive days ending today or yesterday; days are "%Y-%m-%d" texts, newest first.
std::uint32_t count_streak(const std::vector<std::string>& days_newest_first, const std::string& today);
// Sessions per local day over the last `days` days, oldest first.
Result<std::vector<ActivityDay>> get_activity_heatmap(ConnectionHandle& handle, std::uint32_t days);
// Moves closed, non-favourite sessions to the trash; answers how many.
Result<std::uint64_t> delete_closed_sessions(Database& db);
Result<std::vector<ToolInstallRecord>> get_install_history(Database& db, const std::string& tool_id,
                                                           std::optional<std::uint32_t> limit);
// One install attempt; installed_at is the local time of the insert.
Result<void> record_install_history(Database& db, const std::string& tool_id, const std::string& version,
                                    const std::optional<std::string>& previous_version, const std::string& status,
                                    const std::string& npm_package);
// Size of the main file only; the write-ahead log beside it is not counted.
Result<std::uint64_t> get_db_size(const std::filesystem::path& path);
// Tool id to executable path for a remote host; empty when it has none or the text is not JSON.
Result<std::map<std::string, std::string>> get_remote_host_tool_paths(ConnectionHandle& handle,
                                                                      const std::string& host_id);

}  // namespace tarnlex::database
