/*
 * Turns one agent session's own records into a LiveSessionUsage. get_live_session_usage rejects
 * blank references, read_live_usage picks the reader by tool id, and the reader finds the
 * session's file, directory or database rows and walks them in stored order. Apart from Claude
 * Code's, whose totals arrive ready-made, the readers pass what they count through add_turn, so
 * the last entry counted is what remains as the turn. Failures travel back as error values, while
 * a session that cannot be found is an empty optional. The day's cost is filled in last, from the
 * cached statistics, and only for Codex and Claude Code.
 */
#include "quotas/live_usage.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sys/stat.h>
#include <unordered_set>

#include "codex_config/home.h"
#include "core/agent_tools.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "database/database.h"
#include "providers/claude_code/usage_totals.h"
#include "providers/codebuddy/session_store.h"
#include "providers/grok/session_store.h"
#include "providers/jsonl_store.h"
#include "providers/kimi_code/session_store.h"
#include "providers/opencode/session_db.h"
#include "providers/pi/session_store.h"
#include "quotas/claude_token_stats.h"
#include "quotas/codex_lines.h"
#include "quotas/codex_token_stats.h"
#include "quotas/local_day.h"
#include "quotas/monthly_snapshot.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::quotas {
namespace {

namespace jf = json_fields;
using LiveResult = Fallible<std::optional<LiveSessionUsage>>;

// Oldest first, with the id deciding between equal times, because read_opencode takes the last row
// it counts as the current turn and its model as the session's.
constexpr const char* kOpenCodeAssistantRows =
    "SELECT m.data FROM message m\n"
    "                 WHERE m.session_id = ?1\n"
    "                   AND json_extract(m.data, '$.role') = 'assistant'\n"
    "                 ORDER BY m.time_created ASC, m.id ASC";

// Makes one counted entry the current turn and adds it to the session.
void add_turn(LiveSessionUsage& u, std::uint64_t input, std::uint64_t output, std::uint64_t cache_creation,
              std::uint64_t cache_read, double cost) {
    // The turn fields are overwritten and the session fields summed, so entries must arrive in
    // time order. After calls with input 100 and then 40, turn_input_tokens is 40,
    // session_input_tokens 140 and turn_count 2.
    u.turn_input_tokens = input;
    u.turn_output_tokens = output;
    u.turn_cache_creation_tokens = cache_creation;
    u.turn_cache_read_tokens = cache_read;
    u.turn_cost_usd = cost;
    u.session_input_tokens += input;
    u.session_output_tokens += output;
    u.session_cache_creation_tokens += cache_creation;
    u.session_cache_read_tokens += cache_read;
    u.session_cost_usd += cost;
    ++u.turn_count;
}

// Sets what is fixed per tool before counting starts. `available` matters later:
// get_live_session_usage looks up a day cost only when it is true.
LiveSessionUsage live_start(std::string_view provider_id, bool estimate, bool available) {
    LiveSessionUsage u;
    u.provider_id = provider_id;
    u.cost_is_estimate = estimate;
    u.cost_available = available;
    return u;
}

std::uint64_t live_u64(const json& object, std::string_view key) { return jf::u64_at(object, key); }

// Follows the keys down nested objects and gives a shared null value when one is missing, so
// callers can query the result without checking every level. The reference otherwise points into
// `value` and must not outlive it.
const json& live_at(const json& value, std::initializer_list<const char*> path) {
    static const json missing;
    const json* at = &value;
    for (const char* key : path) {
        at = jf::member(*at, key);
        if (!at) return missing;
    }
    return *at;
}

// Copies the text into a string of its own, so it can be kept after the record it came from is
// gone.
std::optional<std::string> live_string(const json& value) {
    auto text = jf::as_string(value);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Each non-blank JSON line of a text read whole.
template <class F>
void for_each_json_line(std::string_view text, F&& f) {
    // A last line without "\n" ends at the end of the text. For "a\nb" the starts are 0 and 2, and
    // the next start, 4, lies past the size of 3 and ends the loop.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = core::trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        const json value = core::parse_json(line);
        // A line that does not parse is passed over instead of failing the reading, so an
        // incomplete last line costs only itself.
        if (!value.is_discarded()) f(value);
    }
}

// The turn and session sums are copied as they come, without add_turn, since adding the turn again
// would count it twice. This is the one reader that needs the project path to find its session.
LiveResult read_claude(const std::string& session_ref, const std::string& project_path) {
    auto totals = TRY_MSG(providers::claude_code::session_usage_totals(project_path, session_ref));
    if (!totals) return std::nullopt;
    auto u = live_start(core::kClaudeCode, false, true);
    u.model = totals->model;
    u.turn_input_tokens = totals->turn.input;
    u.turn_output_tokens = totals->turn.output;
    u.turn_cache_creation_tokens = totals->turn.cache_creation;
    u.turn_cache_read_tokens = totals->turn.cache_read;
    u.turn_cost_usd = totals->turn.cost_usd;
    u.session_input_tokens = totals->session.input;
    u.session_output_tokens = totals->session.output;
    u.session_cache_creation_tokens = totals->session.cache_creation;
    u.session_cache_read_tokens = totals->session.cache_read;
    u.session_cost_usd = totals->session.cost_usd;
    u.context_tokens = totals->context_tokens;
    u.turn_count = totals->turn_count;
    return u;
}

// Counts every record that carries usage, with its own cost. A read error discards what was
// counted so far, and a file without any usage gives none rather than a row of zeros.
LiveResult read_pi(const std::string& session_ref) {
    const auto file = TRY_MSG(providers::pi::find_session_file("", session_ref));
    if (!file) return std::nullopt;
    auto u = live_start(core::kPi, false, true);
    auto read = providers::for_each_record(*file, std::nullopt, [&](const json& record) {
        auto usage = providers::pi::message_usage(record);
        if (!usage) return true;
        // Absent cache counts and costs are taken as 0, so the entry still counts as a turn.
        const std::uint64_t write = usage->cache_creation_tokens.value_or(0);
        const std::uint64_t hit = usage->cache_read_tokens.value_or(0);
        add_turn(u, usage->input_tokens, usage->output_tokens, write, hit, usage->cost_usd.value_or(0));
        // The context is the whole prompt of the latest reply, cached or not, without its output:
        // input 100, cache write 20 and cache hit 900 make 1020.
        u.context_tokens = usage->input_tokens + write + hit;
        // A record that names no model leaves the earlier name in place.
        if (auto model = live_string(live_at(record, {"message", "model"}))) u.model = *model;
        return true;
    });
    if (!read) return std::unexpected(read.error().display());
    if (u.turn_count == 0) return std::nullopt;
    return u;
}

// The cost is marked unavailable and stays 0 throughout; only tokens and turns are counted.
LiveResult read_codebuddy(const std::string& session_ref) {
    const auto file = TRY_MSG(providers::codebuddy::find_session_file("", session_ref));
    if (!file) return std::nullopt;
    auto u = live_start(core::kCodeBuddy, false, false);
    std::unordered_set<std::string> seen;
    auto read = providers::for_each_record(*file, std::nullopt, [&](const json& record) {
        auto usage = providers::codebuddy::message_usage(record);
        if (!usage) return true;
        // Several records can carry the same message id, and only the first one with usage is
        // counted. Records without an id cannot be matched up, so they are always counted.
        if (auto id = live_string(live_at(record, {"providerData", "messageId"})); id && !seen.insert(*id).second)
            return true;
        add_turn(u, usage->input_tokens, usage->output_tokens, usage->cache_creation_tokens.value_or(0),
                 usage->cache_read_tokens.value_or(0), 0);
        // The input count alone is the context here; the cache counts are not added on top, unlike
        // in read_pi.
        u.context_tokens = usage->input_tokens;
        if (auto model = live_string(live_at(record, {"providerData", "model"}))) u.model = *model;
        return true;
    });
    if (!read) return std::unexpected(read.error().display());
    if (u.turn_count == 0) return std::nullopt;
    return u;
}

// Reads the session directory's wire records, of which only the usage records matter. No cost is
// read, so it stays 0 and unavailable.
LiveResult read_kimi(const std::string& session_ref) {
    auto dir = providers::kimi_code::find_session_dir(session_ref);
    if (!dir) return std::nullopt;
    auto u = live_start(core::kKimiCode, false, false);
    for (const auto& record : providers::kimi_code::read_wire_records(*dir)) {
        if (jf::string_at(record, "type") != "usage.record") continue;
        const auto scope = jf::string_at(record, "usageScope");
        // A record without a scope counts as a turn. One with another scope is left out, so that
        // only per-turn figures enter the sums.
        if (scope && *scope != "turn") continue;
        const json* usage = jf::member(record, "usage");
        if (!usage || !usage->is_object()) continue;
        if (auto model = jf::string_at(record, "model")) u.model = std::string(*model);
        add_turn(u, live_u64(*usage, "inputOther"), live_u64(*usage, "output"), live_u64(*usage, "inputCacheCreation"),
                 live_u64(*usage, "inputCacheRead"), 0);
    }
    if (u.turn_count == 0) return std::nullopt;
    // Computed once after the loop, when the turn fields hold the last counted record.
    u.context_tokens = u.turn_input_tokens + u.turn_cache_creation_tokens + u.turn_cache_read_tokens;
    return u;
}

// Counts the completed turns of updates.jsonl. A missing session, an unreadable update file or a
// file without completed turns gives none.
LiveResult read_grok(const std::string& session_ref) {
    // One US dollar is 10^10 of Grok's cost ticks.
    constexpr double kTicksPerDollar = 10'000'000'000.0;
    auto session = providers::grok::find_session(session_ref);
    if (!session) return std::nullopt;
    auto text = core::read_file(session->dir / "updates.jsonl");
    if (!text) return std::nullopt;
    auto u = live_start(core::kGrok, false, true);
    std::uint64_t session_ticks = 0;
    for_each_json_line(*text, [&](const json& line) {
        const json& update = live_at(line, {"params", "update"});
        if (jf::string_at(update, "sessionUpdate") != "turn_completed") return;
        const json* usage = jf::member(update, "usage");
        if (!usage || !usage->is_object()) return;
        // Ticks become dollars by division: 25,000,000,000 ticks are 2.5 dollars.
        const std::uint64_t ticks = live_u64(*usage, "costUsdTicks");
        add_turn(u, live_u64(*usage, "inputTokens"), live_u64(*usage, "outputTokens"),
                 live_u64(*usage, "cacheCreationTokens"), live_u64(*usage, "cachedReadTokens"),
                 static_cast<double>(ticks) / kTicksPerDollar);
        session_ticks += ticks;
    });
    if (u.turn_count == 0) return std::nullopt;
    // Replaces the sum of rounded dollar amounts that add_turn built up. The ticks are added as
    // integers and divided once, so rounding errors do not pile up over a long session.
    u.session_cost_usd = static_cast<double>(session_ticks) / kTicksPerDollar;
    u.context_tokens = u.turn_cache_read_tokens + u.turn_input_tokens + u.turn_cache_creation_tokens;
    // The model comes from the summary, not from the updates. When that file is unreadable or
    // names no model, the usage is still returned with an empty model.
    if (auto summary = core::read_file(session->dir / "summary.json")) {
        const json parsed = core::parse_json(*summary);
        if (auto model = jf::string_at(parsed, "current_model_id")) u.model = std::string(*model);
    }
    return u;
}

// Unlike the other readers that count through add_turn, except Codex's, this one returns a usage
// with zero turns when nothing was counted. A database that cannot be opened gives none, while a
// failing query gives an error.
LiveResult read_opencode(const std::string& session_ref) {
    auto conn = providers::opencode::open_database();
    if (!conn) return std::nullopt;
    std::vector<std::string> rows;
    // The lambda gives TRY a Result to return into, so that a database error can be turned into
    // its detail text in one place below.
    auto collect = [&]() -> Result<void> {
        auto stmt = TRY(conn->prepare(kOpenCodeAssistantRows));
        TRY(stmt.bind(1, session_ref));
        while (TRY(stmt.step())) rows.push_back(TRY(stmt.get_text(0)));
        return {};
    };
    if (auto done = collect(); !done) return std::unexpected(done.error().detail());
    auto u = live_start(core::kOpenCode, false, false);
    for (const auto& data : rows) {
        const json row = core::parse_json(data);
        if (row.is_discarded()) continue;
        const json* tokens = jf::member(row, "tokens");
        if (!tokens || !tokens->is_object()) continue;
        const json& cache = live_at(*tokens, {"cache"});
        const std::uint64_t input = live_u64(*tokens, "input"), output = live_u64(*tokens, "output");
        const std::uint64_t read = live_u64(cache, "read"), write = live_u64(cache, "write");
        // A row with no tokens at all is not a turn. Counting it would raise turn_count and reset
        // the turn and context figures to 0.
        if (input == 0 && output == 0 && read == 0 && write == 0) continue;
        if (auto model = jf::string_at(row, "modelID"); model && !model->empty()) u.model = std::string(*model);
        add_turn(u, input, output, write, read, 0);
        u.context_tokens = input + read + write;
    }
    if (u.model.empty()) u.model = "unknown";
    return u;
}

// The rollout of a session: by file name first, then by the first line's payload.id, candidates
// newest first.
std::optional<fs::path> find_live_rollout(const fs::path& sessions, const std::string& session_ref) {
    // A rollout path with its modification time in whole seconds.
    struct Candidate {
        fs::path path;
        std::int64_t modified = 0;
    };
    std::vector<Candidate> candidates;
    for (auto& path : find_rollout_files(sessions)) {
        struct stat st {};
        // A file that cannot be examined gets time 0, which places it behind those with a later
        // time but keeps it as a candidate. The time is taken before the path is moved away.
        const std::int64_t modified = ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
        candidates.push_back({std::move(path), modified});
    }
    // Stable, so files changed in the same second keep their listing order and the choice does not
    // vary.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
    for (const auto& c : candidates) {
        const std::string file_name = c.path.filename().string();
        std::string_view name = file_name;
        while (name.ends_with(".jsonl")) name.remove_suffix(6);
        // Compares only the end of the name, so "rollout-x-abc.jsonl" matches "abc". An empty
        // reference would match the first candidate, so callers need a non-blank one.
        if (name.ends_with(session_ref)) return c.path;
    }
    // Reached only when no name matched, because it has to open files. Each is read only as far as
    // its first line, and one that cannot be read or has no matching id is skipped.
    for (const auto& c : candidates) {
        std::ifstream in(c.path, std::ios::binary);
        std::string first;
        if (!in || !std::getline(in, first)) continue;
        const json head = core::parse_json(core::trim(first));
        if (jf::string_at(live_at(head, {"payload"}), "id") == session_ref) return c.path;
    }
    return std::nullopt;
}

// Costs are estimates computed here per event. A rollout that exists but holds no counted event
// still gives a usage, with zero turns and the last model seen or "unknown".
LiveResult read_codex(const std::string& session_ref) {
    auto home = TRY(codex_config::codex_home());
    const fs::path sessions = home / "sessions";
    std::error_code ec;
    if (!fs::exists(sessions, ec)) return std::nullopt;
    auto file = find_live_rollout(sessions, session_ref);
    if (!file) return std::nullopt;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return std::nullopt;
    auto u = live_start(core::kCodex, true, true);
    u.model = "unknown";
    for (std::string raw; std::getline(in, raw);) {
        // A plain text search spares the JSON parser the lines that cannot matter. A chance hit
        // inside other text does no harm, because the parsed line is checked again below.
        if (raw.find("turn_context") == std::string::npos && raw.find("token_count") == std::string::npos) continue;
        const json root = core::parse_json(core::trim(raw));
        if (root.is_discarded()) continue;
        const CodexLine line = read_codex_line(root);
        if (!line.has_payload) continue;
        // The model applies to the token counts that follow it, so a session that switches models
        // has each event priced by the model in force at that point.
        if (line.type == "turn_context" && line.model && !line.model->empty()) u.model = std::string(*line.model);
        if (!line.token_count) continue;
        // Taken before the zero check, so an event without input or output can still report the
        // window. A reported 0 does not erase a known size.
        if (line.context_window && *line.context_window != 0) u.context_window = *line.context_window;
        if (line.input == 0 && line.output == 0) continue;
        // Both the model and the event's input size go into choosing the price, so the cost has to
        // be worked out per event and not from the session's sums.
        const double cost = codex_event_cost(codex_cost(u.model, line.input), line.input, line.cached, line.output);
        // No cache creation count is read from these lines, so it is passed as 0; the cached
        // tokens go in as cache reads.
        add_turn(u, line.input, line.output, 0, line.cached, cost);
        u.context_tokens = line.input;
    }
    return u;
}

// The cost of today's row of an overview.
double cost_of_today(const TokenStatsOverview& overview) {
    // Today is the local day, the same form the day rows are compared in. If it cannot be
    // determined, or no row carries it, the cost is 0.
    const auto today = local_day_of(static_cast<std::int64_t>(std::time(nullptr)));
    for (const auto& day : overview.daily_stats)
        if (today && day.date == *today) return day.cost_usd;
    return 0;
}

}  // namespace

// Pairs every field of LiveSessionUsage with its name. The unnamed parameter only selects the
// overload by type. A field added to the struct must be added here by hand.
constexpr auto fields_of(const LiveSessionUsage*) {
    using U = LiveSessionUsage;
    return std::tuple{core::field("provider_id", &U::provider_id),
                      core::field("turn_input_tokens", &U::turn_input_tokens),
                      core::field("turn_output_tokens", &U::turn_output_tokens),
                      core::field("turn_cache_creation_tokens", &U::turn_cache_creation_tokens),
                      core::field("turn_cache_read_tokens", &U::turn_cache_read_tokens),
                      core::field("turn_cost_usd", &U::turn_cost_usd),
                      core::field("session_input_tokens", &U::session_input_tokens),
                      core::field("session_output_tokens", &U::session_output_tokens),
                      core::field("session_cache_creation_tokens", &U::session_cache_creation_tokens),
                      core::field("session_cache_read_tokens", &U::session_cache_read_tokens),
                      core::field("session_cost_usd", &U::session_cost_usd),
                      core::field("context_tokens", &U::context_tokens),
                      core::field("context_window", &U::context_window),
                      core::field("model", &U::model),
                      core::field("today_cost_usd", &U::today_cost_usd),
                      core::field("cost_is_estimate", &U::cost_is_estimate),
                      core::field("cost_available", &U::cost_available),
                      core::field("turn_count", &U::turn_count)};
}
core::RecordType record_type(const LiveSessionUsage*) { return core::record_type_of<LiveSessionUsage>("LiveSessionUsage"); }
nlohmann::ordered_json to_json(const LiveSessionUsage& u) { return core::record_json(u); }

// Compares exact ids and passes on the chosen reader's answer, errors included. It adds no day
// cost; that is left to get_live_session_usage.
LiveResult read_live_usage(const std::string& provider_id, const std::string& session_ref, const std::string& project_path) {
    if (provider_id == core::kClaudeCode) return read_claude(session_ref, project_path);
    if (provider_id == core::kCodex) return read_codex(session_ref);
    if (provider_id == core::kOpenCode) return read_opencode(session_ref);
    if (provider_id == core::kGrok) return read_grok(session_ref);
    if (provider_id == core::kKimiCode) return read_kimi(session_ref);
    if (provider_id == core::kCodeBuddy) return read_codebuddy(session_ref);
    if (provider_id == core::kPi) return read_pi(session_ref);
    return std::nullopt;
}

LiveResult get_live_session_usage(database::Database& db, const std::string& provider_id, const std::string& session_ref,
                                  const std::optional<std::string>& project_path) {
    if (core::is_blank(session_ref)) return std::nullopt;
    LiveResult read;
    // An exception thrown while reading becomes an error value carrying its text, so callers have
    // one way of failing to handle here.
    try {
        read = read_live_usage(provider_id, session_ref, project_path.value_or(""));
    } catch (const std::exception& e) {
        return std::unexpected(core::say("quotas.worker_failed", "计算线程异常: {reason}", {e.what()}));
    }
    // Errors and empty readings leave unchanged, so the double dereference below is reached only
    // with a usage present.
    if (!read || !*read) return read;
    // A reference into `read`, so setting the day cost below changes the value that is returned.
    LiveSessionUsage& usage = **read;
    // Only Claude Code's and Codex's statistics price a day; Pi and Grok price their own sessions
    // but have no day figure of their own, and Claude Code's would be another tool's cost.
    if (!usage.cost_available) return read;
    // A failure of the statistics fails the whole call, even though the session itself was read.
    if (provider_id == core::kCodex) {
        auto overview = TRY(codex_token_stats().cached_codex_stats(false));
        usage.today_cost_usd = cost_of_today(overview);
    } else if (provider_id == core::kClaudeCode) {
        auto overview = TRY(claude_token_stats().cached_claude_stats(false));
        // May rewrite the overview's months and totals, but leaves daily_stats as they are, so
        // today's cost is the same before and after it. A database failure here is returned
        // instead of the usage.
        TRY(monthly_snapshot(db, std::string(core::kClaudeCode), overview));
        usage.today_cost_usd = cost_of_today(overview);
    }
    return read;
}

}  // namespace tarnlex::quotas
