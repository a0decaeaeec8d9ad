/*
 * Turns Codex rollout files into one overview of token use and cost by day, model, project and
 * session. A scan lists the files, reads each into its own CodexFile, then merges those into a
 * single builder. The fast and the plain reading fetch and parse lines differently, but both feed
 * a CodexFileCount, whose add() takes the lines in file order and whose finish() must follow the
 * last of them. Each event is priced while its file is read, so the merge only adds up numbers.
 */
#include "quotas/codex_token_stats.h"

#include <fstream>
#include <initializer_list>
#include <sys/stat.h>

#include "core/json_utils.h"
#include "core/text.h"
#include "codex_config/home.h"
#include "providers/codex/rollout_files.h"
#include "quotas/codex_lines.h"
#include "quotas/line_scan.h"
#include "quotas/local_day.h"

namespace fs = std::filesystem;

namespace tarnlex::quotas {
namespace {

namespace jf = json_fields;

// The test is strictly "above": an event with 272,000 input tokens pays the base prices, one with
// 272,001 pays the large ones for all its tokens, not just for the excess.
constexpr std::uint64_t kCodexTierTokens = 272'000;

// Matching by containment makes the row order matter: "gpt-5.5-pro" has to stand before "gpt-5.5"
// and "o3-mini" before "o3", or the shorter id would claim the longer one's events.
struct CodexPriceRow {
    std::initializer_list<std::string_view> ids;  // any of them, by containment
    CodexPrices base;
    CodexPrices large;  // above the tier; equal to base for one-tier rows
};

// Tested top to bottom; the first row whose id part the model contains prices it.
const CodexPriceRow kCodexPrices[] = {
    {{"gpt-6-astra"}, {10, 1, 50}, {20, 2, 75}},
    {{"gpt-6-sol"}, {2, 0.2, 10}, {4, 0.4, 15}},
    {{"gpt-6-luna"}, {0.1, 0.01, 0.5}, {0.2, 0.02, 0.75}},
    {{"gpt-5.6-sol"}, {4, 0.4, 20}, {8, 0.8, 30}},
    {{"gpt-5.6-terra"}, {2, 0.2, 12}, {4, 0.4, 18}},
    {{"gpt-5.6-luna"}, {0.2, 0.02, 1.2}, {0.4, 0.04, 1.8}},
    {{"gpt-5.5-pro"}, {30, 30, 180}, {30, 30, 180}},
    {{"gpt-5.5"}, {5, 0.5, 30}, {5, 0.5, 30}},
    {{"gpt-5.4"}, {2.5, 0.25, 15}, {5, 0.5, 22.5}},
    {{"gpt-5.3", "gpt-5.2"}, {1.75, 0.175, 14}, {1.75, 0.175, 14}},
    {{"gpt-5-mini"}, {0.25, 0.025, 2}, {0.25, 0.025, 2}},
    {{"gpt-5-nano"}, {0.05, 0.005, 0.4}, {0.05, 0.005, 0.4}},
    {{"o4-mini", "o3-mini"}, {1.1, 0.275, 4.4}, {1.1, 0.275, 4.4}},
    {{"o3", "gpt-4.1", "gpt-4o"}, {2, 0.5, 8}, {2, 0.5, 8}},
};
// Prices any model id no row matches, the placeholder "unknown" included, at one tier whatever the
// input size.
constexpr CodexPrices kCodexDefaultPrices{1.25, 0.125, 10};

// One counted token event, kept until its file is merged so day, month and model rows are
// summed in the order a single pass over the files would sum them.
struct CodexEvent {
    std::string day;  // "" when the event has no usable timestamp
    std::string model;
    std::uint64_t input = 0, cached = 0, output = 0;
    double cost = 0;
};

// The outcome of one file, filled without touching shared totals, so that files can be read on
// different threads.
struct CodexFile {
    SessionTokenStats session;  // message_count 0: nothing counted, the session is dropped
    std::string session_model;
    std::vector<CodexEvent> events;
};

// One rollout's counting, in line order.
class CodexFileCount {
public:
    CodexFileCount(CodexFile& out, LocalDayCache* days) : out_(out), days_(days) {}

    // The first non-empty cwd of a session_meta line stays the project, while each turn_context
    // with a model replaces the current one. An event is therefore booked under the model in force
    // at its line, and the session under the last model named.
    void add(const CodexLine& line) {
        if (!line.has_payload) return;
        if (line.type == "session_meta" && working_dir_.empty() && line.cwd) working_dir_.assign(*line.cwd);
        if (line.type == "turn_context" && line.model && !line.model->empty()) {
            model_.assign(*line.model);
            out_.session_model = model_;
        }
        if (line.token_count) add_event(line);
    }

    // Copies over what is only known after the last line. A file without any turn_context model
    // ends up as "unknown".
    void finish() {
        auto& s = out_.session;
        s.project = working_dir_;
        s.last_modified = last_timestamp_;
        s.model = out_.session_model.empty() ? "unknown" : out_.session_model;
    }

private:
    // An event with neither input nor output is skipped, whatever its cached count. One without a
    // usable day still counts towards the session.
    void add_event(const CodexLine& line) {
        if (line.input == 0 && line.output == 0) return;
        CodexEvent event{{}, model_, line.input, line.cached, line.output, 0};
        if (line.timestamp) {
            auto day = days_ ? days_->day_of_rfc3339(*line.timestamp) : local_day_of_rfc3339(*line.timestamp);
            if (day) event.day = std::move(*day);
            if (!line.timestamp->empty()) last_timestamp_.assign(*line.timestamp);
        }
        // The tier is chosen by this event's own input, not by the session's running total.
        event.cost = codex_event_cost(codex_cost(model_, line.input), line.input, line.cached, line.output);
        auto& s = out_.session;
        s.input_tokens += event.input;
        s.output_tokens += event.output;
        s.cache_read_tokens += event.cached;
        s.total_cost_usd += event.cost;
        ++s.message_count;
        out_.events.push_back(std::move(event));
    }

    CodexFile& out_;
    // Null in the plain reading, which works out each day without the cache.
    LocalDayCache* days_;
    std::string working_dir_;
    std::string model_ = "unknown";
    std::string last_timestamp_;
};

// A cheap look at the raw text that spares most of the parsing work. A hit proves nothing, as the
// word may stand anywhere in the line, so add() still checks the parsed fields.
bool codex_line_matters(std::string_view line) {
    return holds(line, "session_meta") || holds(line, "turn_context") || holds(line, "token_count");
}

// Relies on find_rollout_files having checked both ends of the name: "rollout-abc.jsonl" has 17
// characters, and 17 - 8 - 6 leaves the 3 of "abc". A shorter name would make the length wrap
// around.
CodexFile codex_file_start(const fs::path& path) {
    CodexFile out;
    const std::string name = path.filename().string();
    out.session.session_id = name.substr(8, name.size() - 8 - 6);  // less "rollout-" and ".jsonl"
    return out;
}

// The line is a view into the thread's buffer, so it is parsed and counted before next() is called
// again. A file that does not open returns with no messages and is dropped in the merge.
CodexFile read_codex_file_fast(const fs::path& path, jf::ScanScratch& scratch) {
    CodexFile out = codex_file_start(path);
    BlockLineReader reader(scratch.buffer);
    if (!reader.open(path)) return out;
    CodexFileCount count(out, &scratch.days);
    while (auto line = reader.next()) {
        if (!codex_line_matters(*line)) continue;
        jf::with_parsed_line(scratch.parser, *line, [&](const auto& root) { count.add(read_codex_line(root)); });
    }
    count.finish();
    return out;
}

CodexFile read_codex_file_plain(const fs::path& path) {
    CodexFile out = codex_file_start(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    CodexFileCount count(out, nullptr);
    for (std::string line; std::getline(in, line);) {
        if (line.ends_with('\r')) line.pop_back();
        // simdjson refuses a line with invalid UTF-8 anywhere in it, so this reading skips such a
        // line too and both count the same events.
        if (!core::is_valid_utf8(line) || !codex_line_matters(line)) continue;
        const auto root = jf::parse_plain(line);
        if (!root.is_discarded()) count.add(read_codex_line(root));
    }
    count.finish();
    return out;
}

}  // namespace

CodexPrices codex_cost(std::string_view model, std::uint64_t tier_tokens) {
    const std::string id = core::ascii_lower(model);
    for (const auto& row : kCodexPrices)
        for (auto part : row.ids)
            if (id.find(part) != std::string::npos) return tier_tokens > kCodexTierTokens ? row.large : row.base;
    return kCodexDefaultPrices;
}

// For "gpt-5.4" with 300,000 input, 200,000 of it cached, and 1,000 output, the large row gives
// 0.5 + 0.1 + 0.0225 = 0.6225 dollars. A cached count above the input makes the uncached part 0
// instead of wrapping around.
double codex_event_cost(const CodexPrices& p, std::uint64_t input, std::uint64_t cached, std::uint64_t output) {
    const std::uint64_t uncached = input > cached ? input - cached : 0;
    const double uncached_part = static_cast<double>(uncached) / 1'000'000 * p.input;
    const double cached_part = static_cast<double>(cached) / 1'000'000 * p.cached_input;
    const double output_part = static_cast<double>(output) / 1'000'000 * p.output;
    return (uncached_part + cached_part) + output_part;
}

std::vector<fs::path> find_rollout_files(const fs::path& folder) {
    std::vector<fs::path> out;
    for (auto& file : providers::codex::collect_rollout_files(folder).files) {
        const std::string name = file.filename().string();
        if (core::is_valid_utf8(name) && name.starts_with("rollout-") && name.ends_with(".jsonl"))
            out.push_back(std::move(file));
    }
    return out;
}

Fallible<TokenStatsOverview> CodexTokenStats::scan_rollouts(ScanReading reading) {
    auto home = TRY(codex_config::codex_home());
    const fs::path sessions = home / "sessions";
    std::error_code ec;
    // A failed check lands in ec and reads as "no folder", so it too gives an empty overview
    // instead of throwing.
    if (!fs::exists(sessions, ec)) return TokenStatsOverview{};
    const auto files = find_rollout_files(sessions);
    const bool fast = reading == ScanReading::Fast;

    // File sizes serve as the work estimate of the fast reading. A file whose stat fails keeps
    // weight 0 but is still read.
    std::vector<std::uint64_t> weights(files.size());
    if (fast)
        for (std::size_t i = 0; i < files.size(); ++i) {
            struct stat st {};
            if (::stat(files[i].c_str(), &st) == 0) weights[i] = static_cast<std::uint64_t>(st.st_size);
        }
    OverviewBuilder builder;
    // The first callback may run on several threads and touches only its own file and scratch. The
    // second changes the one builder without a lock, so its calls must not overlap, and they must
    // come in file order because floating-point sums depend on it.
    run_in_order<jf::ScanScratch>(
        weights, fast ? scan_threads() : 1u,
        [&](std::size_t i, jf::ScanScratch& scratch) {
            return fast ? read_codex_file_fast(files[i], scratch) : read_codex_file_plain(files[i]);
        },
        [&](std::size_t, CodexFile file) {
            for (const auto& e : file.events) {
                // An event without a day is missing from the day rows yet counts in the model and
                // project totals, so those can exceed the sum of the days.
                if (!e.day.empty()) builder.add_day(DailyStat{e.day, e.input, e.output, e.cost, 0, e.cached});
                auto& model = builder.model(e.model);
                model.input_tokens += e.input;
                model.output_tokens += e.output;
                model.cost_usd += e.cost;
            }
            auto& s = file.session;
            // No message means no events either, so nothing of this file has been added by now.
            if (s.message_count == 0) return;
            auto& project = builder.project(s.project.empty() ? "unknown" : s.project);
            project.input_tokens += s.input_tokens;
            project.output_tokens += s.output_tokens;
            project.cost_usd += s.total_cost_usd;
            ++project.session_count;
            // The last model named may have no counted event, when its turn_context came after the
            // final one. The session is then counted for a model only if that row already exists.
            if (auto* model = builder.find_model(file.session_model.empty() ? "unknown" : file.session_model))
                ++model->session_count;
            // Moves the session away, so it has to come after every read of s.
            builder.add_session(std::move(s));
        });
    return std::move(builder).finish();
}

Fallible<TokenStatsOverview> CodexTokenStats::cached_codex_stats(bool force_refresh) {
    return overview_.get_or_scan(force_refresh, [this] { return scan_rollouts(); });
}

CodexTokenStats& codex_token_stats() {
    // Never destroyed: the snapshot job's thread may still be in a pass while statics go at exit.
    static auto* stats = new CodexTokenStats();
    return *stats;
}

}  // namespace tarnlex::quotas
