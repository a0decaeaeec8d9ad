/*
 * Gathers a scan's usage into day, month, project, model and session rows and turns them into one
 * ordered overview, with the JSON field lists for each record. A scan feeds the builder through
 * separate calls that do not update one another: add_day fills days and months, project and model
 * hand out rows for the caller to fill, and add_session keeps the session. finish then takes the
 * totals from the sessions alone, sorts, cuts and moves everything out, so it has to come last.
 */
#include "quotas/token_stats.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/record_type_of.h"
#include "quotas/limits.h"

namespace tarnlex::quotas {
namespace {

using nlohmann::ordered_json;

// Row needs all five fields under these names, as the day and month rows have; SessionTokenStats
// calls its cost total_cost_usd and does not fit.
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
    // Stable, so rows of equal cost keep their first-seen order and the same scan order gives the
    // same list.
    std::stable_sort(rows.begin(), rows.end(), [cost](const Row& a, const Row& b) { return a.*cost > b.*cost; });
}

}  // namespace

// The unnamed pointer carries no data and only selects the overload for the type. Because the
// return type is deduced, each of these must be defined before the code that uses it.
constexpr auto fields_of(const DailyStat*) {
    using R = DailyStat;
    return std::tuple{core::field("date", &R::date), core::field("input_tokens", &R::input_tokens),
                      core::field("output_tokens", &R::output_tokens), core::field("cost_usd", &R::cost_usd),
                      core::field("cache_creation_tokens", &R::cache_creation_tokens),
                      core::field("cache_read_tokens", &R::cache_read_tokens)};
}
ordered_json to_json(const DailyStat& row) { return core::record_json(row); }

constexpr auto fields_of(const MonthlyStat*) {
    using R = MonthlyStat;
    return std::tuple{core::field("month", &R::month), core::field("input_tokens", &R::input_tokens),
                      core::field("output_tokens", &R::output_tokens), core::field("cost_usd", &R::cost_usd),
                      core::field("cache_creation_tokens", &R::cache_creation_tokens),
                      core::field("cache_read_tokens", &R::cache_read_tokens)};
}
ordered_json to_json(const MonthlyStat& row) { return core::record_json(row); }

constexpr auto fields_of(const ProjectStat*) {
    using R = ProjectStat;
    return std::tuple{core::field("project", &R::project), core::field("input_tokens", &R::input_tokens),
                      core::field("output_tokens", &R::output_tokens), core::field("cost_usd", &R::cost_usd),
                      core::field("session_count", &R::session_count)};
}
ordered_json to_json(const ProjectStat& row) { return core::record_json(row); }

// `days` is left out here, which keeps the per-day rows out of the JSON.
constexpr auto fields_of(const SessionTokenStats*) {
    using R = SessionTokenStats;
    return std::tuple{core::field("session_id", &R::session_id), core::field("project", &R::project),
                      core::field("input_tokens", &R::input_tokens), core::field("output_tokens", &R::output_tokens),
                      core::field("cache_creation_tokens", &R::cache_creation_tokens),
                      core::field("cache_read_tokens", &R::cache_read_tokens),
                      core::field("total_cost_usd", &R::total_cost_usd),
                      core::field("message_count", &R::message_count),
                      core::field("last_modified", &R::last_modified), core::field("model", &R::model)};
}
ordered_json to_json(const SessionTokenStats& row) { return core::record_json(row); }

constexpr auto fields_of(const ModelStat*) {
    using R = ModelStat;
    return std::tuple{core::field("model", &R::model), core::field("input_tokens", &R::input_tokens),
                      core::field("output_tokens", &R::output_tokens), core::field("cost_usd", &R::cost_usd),
                      core::field("session_count", &R::session_count)};
}
ordered_json to_json(const ModelStat& row) { return core::record_json(row); }

constexpr auto fields_of(const TokenStatsOverview*) {
    using R = TokenStatsOverview;
    return std::tuple{core::field("total_input_tokens", &R::total_input_tokens),
                      core::field("total_output_tokens", &R::total_output_tokens),
                      core::field("total_cache_creation_tokens", &R::total_cache_creation_tokens),
                      core::field("total_cache_read_tokens", &R::total_cache_read_tokens),
                      core::field("total_cost_usd", &R::total_cost_usd),
                      core::field("total_sessions", &R::total_sessions),
                      core::field("total_messages", &R::total_messages), core::field("daily_stats", &R::daily_stats),
                      core::field("monthly_stats", &R::monthly_stats),
                      core::field("project_stats", &R::project_stats),
                      core::field("session_stats", &R::session_stats), core::field("model_stats", &R::model_stats)};
}
ordered_json to_json(const TokenStatsOverview& overview) { return core::record_json(overview); }
core::RecordType record_type(const TokenStatsOverview*) { return core::record_type_of<TokenStatsOverview>("TokenStatsOverview"); }

void add_session_day(SessionTokenStats& session, const DailyStat& values) {
    // A session's lines mostly run in date order: its newest row is the likely one.
    auto it = std::find_if(session.days.rbegin(), session.days.rend(),
                           [&](const DailyStat& row) { return row.date == values.date; });
    // The search covers all rows, so a late line for an earlier day joins that day's row. A
    // session running past midnight has two rows, and another line from before midnight adds to
    // the first instead of making a third.
    if (it == session.days.rend()) {
        session.days.push_back(DailyStat{values.date});
        add_counts(session.days.back(), values);
    } else {
        add_counts(*it, values);
    }
}

// Each call adds the same values twice, once per day and once per month: "2025-03-09" goes to that
// day and to "2025-03". Callers pass only the new amounts, since passing a running total again
// would count it twice.
void OverviewBuilder::add_day(const DailyStat& values) {
    auto& day = days_[values.date];
    // The map creates a missing row with an empty date, so the key is copied into the row as well.
    day.date = values.date;
    add_counts(day, values);
    const std::string month = values.date.substr(0, 7);
    auto& row = months_[month];
    row.month = month;
    add_counts(row, values);
}

// The index map stores positions rather than pointers because the vector may move its rows when it
// grows. For the same reason the returned reference holds only until the next new name is added;
// fetch the row again after that.
ProjectStat& OverviewBuilder::project(const std::string& name) {
    // The size before the push is the position the new row will get: 0 for the first name, 1 for
    // the second. For a known name try_emplace changes nothing and yields the old position.
    auto [it, added] = project_index_.try_emplace(name, projects_.size());
    if (added) projects_.push_back(ProjectStat{name});
    return projects_[it->second];
}

// Works like project(), with the same limit on how long the reference holds.
ModelStat& OverviewBuilder::model(const std::string& name) {
    auto [it, added] = model_index_.try_emplace(name, models_.size());
    if (added) models_.push_back(ModelStat{name});
    return models_[it->second];
}

// Looks up without creating: null for a model not seen so far, where model() would add a zero row.
ModelStat* OverviewBuilder::find_model(const std::string& name) {
    auto it = model_index_.find(name);
    return it == model_index_.end() ? nullptr : &models_[it->second];
}

void OverviewBuilder::add_session(SessionTokenStats session) { sessions_.push_back(std::move(session)); }

// Callable only on an rvalue, as in std::move(builder).finish(), because the rows are moved out
// and the builder is spent afterwards.
TokenStatsOverview OverviewBuilder::finish() && {
    TokenStatsOverview out;
    // Summed before the session list is moved and cut, so sessions that fall off the list still
    // count in the totals.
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
    // The map iterates by key, and year-month-day text sorts in calendar order, so no extra sort
    // is needed.
    for (auto& [date, row] : days_) out.daily_stats.push_back(std::move(row));
    // Cuts from the front, where the oldest days are: of 200 rows the first 20 go and 180 stay.
    // Only days with a row count, so the list can span more than 180 calendar days. Without the
    // size check, a shorter list would put the end of the range before its beginning.
    if (out.daily_stats.size() > limits::kDailyRowsShown)
        out.daily_stats.erase(out.daily_stats.begin(),
                              out.daily_stats.end() - static_cast<std::ptrdiff_t>(limits::kDailyRowsShown));
    // Months are not cut, so they can reach further back than the daily rows.
    for (auto& [month, row] : months_) out.monthly_stats.push_back(std::move(row));

    out.project_stats = std::move(projects_);
    sort_by_cost_descending(out.project_stats, &ProjectStat::cost_usd);
    out.model_stats = std::move(models_);
    sort_by_cost_descending(out.model_stats, &ModelStat::cost_usd);
    out.session_stats = std::move(sessions_);
    // Sorting has to precede the cut, or the list would keep the first sessions seen instead of
    // the costliest.
    sort_by_cost_descending(out.session_stats, &SessionTokenStats::total_cost_usd);
    if (out.session_stats.size() > limits::kSessionRowsShown) out.session_stats.resize(limits::kSessionRowsShown);
    return out;
}

}  // namespace tarnlex::quotas
