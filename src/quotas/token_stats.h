#pragma once
// The token statistics record shared by the Claude Code and Codex scans, and the builder both
// fill: rows added in scan order, then ordered and cut the same way for either tool.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarnlex::quotas {

struct DailyStat {
    std::string date;  // local calendar day "%Y-%m-%d"
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    double cost_usd = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t cache_read_tokens = 0;

    bool operator==(const DailyStat&) const = default;
};

struct MonthlyStat {
    std::string month;  // "YYYY-MM"
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    double cost_usd = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t cache_read_tokens = 0;

    bool operator==(const MonthlyStat&) const = default;
};

struct ProjectStat {
    std::string project;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    double cost_usd = 0;
    std::uint32_t session_count = 0;
};

struct SessionTokenStats {
    std::string session_id;
    std::string project;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    double total_cost_usd = 0;
    std::uint32_t message_count = 0;
    std::string last_modified;
    std::string model;
    // The session's own per-day totals in first-seen order; they feed the day and month rows and
    // are never sent.
    std::vector<DailyStat> days;
};

struct ModelStat {
    std::string model;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    double cost_usd = 0;
    std::uint32_t session_count = 0;
};

struct TokenStatsOverview {
    std::uint64_t total_input_tokens = 0;
    std::uint64_t total_output_tokens = 0;
    std::uint64_t total_cache_creation_tokens = 0;
    std::uint64_t total_cache_read_tokens = 0;
    double total_cost_usd = 0;
    std::uint32_t total_sessions = 0;  // counted before the session list is cut
    std::uint32_t total_messages = 0;
    std::vector<DailyStat> daily_stats;        // ascending, the latest 180 days
    std::vector<MonthlyStat> monthly_stats;    // ascending
    std::vector<ProjectStat> project_stats;    // by cost, descending
    std::vector<SessionTokenStats> session_stats;  // by cost, descending, the first 50
    std::vector<ModelStat> model_stats;        // by cost, descending
};

nlohmann::ordered_json to_json(const DailyStat& row);
nlohmann::ordered_json to_json(const MonthlyStat& row);
nlohmann::ordered_json to_json(const ProjectStat& row);
nlohmann::ordered_json to_json(const SessionTokenStats& row);
nlohmann::ordered_json to_json(const ModelStat& row);
nlohmann::ordered_json to_json(const TokenStatsOverview& overview);

// The rows of one overview as a scan finds them. Day and month rows are summed in the order the
// additions come, so a scan that adds in listing order gets the same sums on any thread count.
class OverviewBuilder {
public:
    // Adds to the day's row and to its month's (the date's first seven characters).
    void add_day(const DailyStat& values);
    // The row of a project or model, created with zeros; rows keep first-seen order until sorted.
    ProjectStat& project(const std::string& name);
    ModelStat& model(const std::string& name);
    ModelStat* find_model(const std::string& name);
    void add_session(SessionTokenStats session);
    const std::vector<SessionTokenStats>& sessions() const { return sessions_; }

    // Totals over every session, then the orders and cuts: projects and models by cost
    // descending, sessions by cost descending cut to 50, the latest 180 days, months ascending.
    TokenStatsOverview finish() &&;

private:
    std::map<std::string, DailyStat> days_;
    std::map<std::string, MonthlyStat> months_;
    std::vector<ProjectStat> projects_;
    std::unordered_map<std::string, std::size_t> project_index_;
    std::vector<ModelStat> models_;
    std::unordered_map<std::string, std::size_t> model_index_;
    std::vector<SessionTokenStats> sessions_;
};

// Adds to a session's own row of that day, creating it with zeros.
void add_session_day(SessionTokenStats& session, const DailyStat& values);

}  // namespace tarnlex::quotas
