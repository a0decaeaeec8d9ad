#include "quotas/token_stats.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "quotas/limits.h"

namespace tarnlex::quotas {
namespace {

using nlohmann::ordered_json;

template <class Row>
void add_counts(Row& row, const DailyStat& values) {
    row.input_tokens += values.input_tokens;
    row.output_tokens += values.output_tokens;
    row.cost_usd += values.cost_usd;
    row.cache_creation_tokens += values.cache_creation_tokens;
    row.cache_read_tokens += values.cache_read_tokens;
}

template <class Row>
void sort_by_cost_descending(std::vector<Row>& rows, double Row::*cost) {
    std::stable_sort(rows.begin(), rows.end(), [cost](const Row& a, const Row& b) { return a.*cost > b.*cost; });
}

template <class Row>
ordered_json counts_json(ordered_json out, const Row& row) {
    out["input_tokens"] = row.input_tokens;
    out["output_tokens"] = row.output_tokens;
    out["cost_usd"] = row.cost_usd;
    out["cache_creation_tokens"] = row.cache_creation_tokens;
    out["cache_read_tokens"] = row.cache_read_tokens;
    return out;
}

template <class Row>
ordered_json rows_json(const std::vector<Row>& rows) {
    ordered_json out = ordered_json::array();
    for (const auto& row : rows) out.push_back(to_json(row));
    return out;
}

}  // namespace

ordered_json to_json(const DailyStat& row) { return counts_json({{"date", row.date}}, row); }

ordered_json to_json(const MonthlyStat& row) { return counts_json({{"month", row.month}}, row); }

ordered_json to_json(const ProjectStat& row) {
    return {{"project", row.project}, {"input_tokens", row.input_tokens}, {"output_tokens", row.output_tokens},
            {"cost_usd", row.cost_usd}, {"session_count", row.session_count}};
}

ordered_json to_json(const SessionTokenStats& row) {
    return {{"session_id", row.session_id},
            {"project", row.project},
            {"input_tokens", row.input_tokens},
            {"output_tokens", row.output_tokens},
            {"cache_creation_tokens", row.cache_creation_tokens},
            {"cache_read_tokens", row.cache_read_tokens},
            {"total_cost_usd", row.total_cost_usd},
            {"message_count", row.message_count},
            {"last_modified", row.last_modified},
            {"model", row.model}};
}

ordered_json to_json(const ModelStat& row) {
    return {{"model", row.model}, {"input_tokens", row.input_tokens}, {"output_tokens", row.output_tokens},
            {"cost_usd", row.cost_usd}, {"session_count", row.session_count}};
}

ordered_json to_json(const TokenStatsOverview& o) {
    return {{"total_input_tokens", o.total_input_tokens},
            {"total_output_tokens", o.total_output_tokens},
            {"total_cache_creation_tokens", o.total_cache_creation_tokens},
            {"total_cache_read_tokens", o.total_cache_read_tokens},
            {"total_cost_usd", o.total_cost_usd},
            {"total_sessions", o.total_sessions},
            {"total_messages", o.total_messages},
            {"daily_stats", rows_json(o.daily_stats)},
            {"monthly_stats", rows_json(o.monthly_stats)},
            {"project_stats", rows_json(o.project_stats)},
            {"session_stats", rows_json(o.session_stats)},
            {"model_stats", rows_json(o.model_stats)}};
}

void add_session_day(SessionTokenStats& session, const DailyStat& values) {
    // A session's lines mostly run in date order: its newest row is the likely one.
    auto it = std::find_if(session.days.rbegin(), session.days.rend(),
                           [&](const DailyStat& row) { return row.date == values.date; });
    if (it == session.days.rend()) {
        session.days.push_back(DailyStat{values.date});
        add_counts(session.days.back(), values);
    } else {
        add_counts(*it, values);
    }
}

void OverviewBuilder::add_day(const DailyStat& values) {
    auto& day = days_[values.date];
    day.date = values.date;
    add_counts(day, values);
    const std::string month = values.date.substr(0, 7);
    auto& row = months_[month];
    row.month = month;
    add_counts(row, values);
}

ProjectStat& OverviewBuilder::project(const std::string& name) {
    auto [it, added] = project_index_.try_emplace(name, projects_.size());
    if (added) projects_.push_back(ProjectStat{name});
    return projects_[it->second];
}

ModelStat& OverviewBuilder::model(const std::string& name) {
    auto [it, added] = model_index_.try_emplace(name, models_.size());
    if (added) models_.push_back(ModelStat{name});
    return models_[it->second];
}

ModelStat* OverviewBuilder::find_model(const std::string& name) {
    auto it = model_index_.find(name);
    return it == model_index_.end() ? nullptr : &models_[it->second];
}

void OverviewBuilder::add_session(SessionTokenStats session) { sessions_.push_back(std::move(session)); }

TokenStatsOverview OverviewBuilder::finish() && {
    TokenStatsOverview out;
    for (const auto& s : sessions_) {
        out.total_input_tokens += s.input_tokens;
        out.total_output_tokens += s.output_tokens;
        out.total_cache_creation_tokens += s.cache_creation_tokens;
        out.total_cache_read_tokens += s.cache_read_tokens;
        out.total_cost_usd += s.total_cost_usd;
        out.total_messages += s.message_count;
    }
    out.total_sessions = static_cast<std::uint32_t>(sessions_.size());

    out.daily_stats.reserve(days_.size());
    for (auto& [date, row] : days_) out.daily_stats.push_back(std::move(row));
    if (out.daily_stats.size() > limits::kDailyRowsShown)
        out.daily_stats.erase(out.daily_stats.begin(),
                              out.daily_stats.end() - static_cast<std::ptrdiff_t>(limits::kDailyRowsShown));
    for (auto& [month, row] : months_) out.monthly_stats.push_back(std::move(row));

    out.project_stats = std::move(projects_);
    sort_by_cost_descending(out.project_stats, &ProjectStat::cost_usd);
    out.model_stats = std::move(models_);
    sort_by_cost_descending(out.model_stats, &ModelStat::cost_usd);
    out.session_stats = std::move(sessions_);
    sort_by_cost_descending(out.session_stats, &SessionTokenStats::total_cost_usd);
    if (out.session_stats.size() > limits::kSessionRowsShown) out.session_stats.resize(limits::kSessionRowsShown);
    return out;
}

}  // namespace tarnlex::quotas
