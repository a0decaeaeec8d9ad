/*
 * Finds Claude Code transcripts, reads each into one session's messages, tokens, cost and days,
 * and sums the sessions by project, day and model. Both readers turn a line into a ClaudeLine and
 * feed it to the same ClaudeSessionCount, so the counting rules live in one place and only the
 * line reading and parsing differ. A count must get its lines in file order, since the first
 * folder and the last model win, and finish() must follow the last line. Fast scans also share
 * files_ between the reading threads, under files_mutex_; it lets a file with unchanged time and
 * size skip the reading.
 */
#include "quotas/claude_token_stats.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <sys/stat.h>
#include <unordered_set>

#include "core/json_utils.h"
#include "core/text.h"
#include "providers/claude_code/usage_totals.h"
#include "quotas/json_fields.h"
#include "quotas/line_scan.h"
#include "quotas/local_day.h"
#include "transcripts/location.h"

namespace fs = std::filesystem;

namespace tarnlex::quotas {

namespace {

namespace jf = json_fields;

// What one transcript line says that the statistics count.
struct ClaudeLine {
    std::string_view type;  // top-level "type", "" when absent or not text
    std::optional<std::string_view> message_id;
    std::optional<std::string_view> request_id;
    std::optional<std::string_view> model;  // message.model
    std::optional<std::string_view> cwd;    // the folder Claude Code ran in
    bool tool_results_only = false;         // a user line answering tools and saying nothing
    bool has_usage = false;                 // message.usage, else a top-level usage
    std::uint64_t input = 0, output = 0, cache_creation = 0, cache_read = 0;
    std::optional<std::string_view> timestamp;
};

// Works on the root of either JSON reader. The result holds views rather than copies, so it must
// be used up while the root and its line are still alive; ClaudeSessionCount copies whatever it
// keeps.
template <class J>
ClaudeLine read_claude_line(const J& root) {
    ClaudeLine line;
    line.type = jf::string_at(root, "type").value_or("");
    line.request_id = jf::string_at(root, "requestId");
    line.timestamp = jf::string_at(root, "timestamp");
    line.cwd = jf::string_at(root, "cwd");
    auto message = jf::member(root, "message");
    // Starts empty but with the reader's own member type, so that message.usage or the top-level
    // usage can fill the same variable.
    decltype(message) usage{};
    if (message) {
        line.message_id = jf::string_at(*message, "id");
        line.model = jf::string_at(*message, "model");
        usage = jf::member(*message, "usage");
        if (line.type == "user" || line.type == "human")
            if (auto content = jf::member(*message, "content")) {
                std::size_t items = 0;
                bool tool_result = false, text = false;
                jf::for_each_element(*content, [&](const auto& item) {
                    ++items;
                    const auto type = jf::string_at(item, "type");
                    tool_result = tool_result || type == "tool_result";
                    text = text || type == "text";
                });
                // Two tool_result items give true; a tool_result beside a text item gives false,
                // because the user did say something. An empty list also gives false, so that line
                // still counts as a message.
                line.tool_results_only = items > 0 && tool_result && !text;
            }
    }
    if (!usage) usage = jf::member(root, "usage");
    if (usage) {
        line.has_usage = true;
        line.input = jf::u64_at(*usage, "input_tokens");
        line.output = jf::u64_at(*usage, "output_tokens");
        line.cache_creation = jf::u64_at(*usage, "cache_creation_input_tokens");
        line.cache_read = jf::u64_at(*usage, "cache_read_input_tokens");
    }
    return line;
}

// The local day of a whole-seconds text such as a file's modification time.
std::optional<std::string> claude_fallback_day(const std::string& last_modified) {
    std::uint64_t seconds = 0;
    const char* end = last_modified.data() + last_modified.size();
    auto [at, ec] = std::from_chars(last_modified.data(), end, seconds);
    // The whole text must be digits: "1700000000" passes, while "17x" stops early with at != end.
    // The upper limit keeps the cast to a signed value from turning negative.
    if (last_modified.empty() || ec != std::errc() || at != end ||
        seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return local_day_of(static_cast<std::int64_t>(seconds));
}

// One session's counting: messages, usage de-duplicated by message id and request id, days.
class ClaudeSessionCount {
public:
    // Keeps a reference to out, which must outlive this object and must already carry
    // last_modified, as the fallback day is worked out once here.
    ClaudeSessionCount(SessionTokenStats& out, LocalDayCache* days)
        : out_(out), days_(days), fallback_day_(claude_fallback_day(out.last_modified)) {}

    // The two flags say whether the raw line contains the quoted words. Without "usage" in the
    // text, add_usage is skipped altogether, so such a line cannot change the session's model
    // either.
    void add(const ClaudeLine& line, bool raw_has_type, bool raw_has_usage) {
        // The project is the folder the session ran in, not the name Claude Code encoded it to.
        if (!named_project_ && line.cwd && !line.cwd->empty()) {
            // Only the first non-empty cwd is taken; a later change of folder within the session
            // is ignored. Without one, the project keeps the name the session was started with.
            out_.project.assign(*line.cwd);
            named_project_ = true;
        }
        if (raw_has_type && counts_as_message(line)) ++out_.message_count;
        if (raw_has_usage) add_usage(line);
    }

    void finish() { out_.model = model_.empty() ? "unknown" : model_; }

private:
    // Not a pure test: it remembers the assistant id it is asked about, so it may be called only
    // once per line. Three assistant lines with id "a" count as one message, while assistant lines
    // without an id count each time.
    bool counts_as_message(const ClaudeLine& line) {
        if (line.type == "assistant")
            return !line.message_id || assistant_ids_.emplace(*line.message_id).second;
        if (line.type == "user" || line.type == "human") return !line.tool_results_only;
        return false;
    }

    void add_usage(const ClaudeLine& line) {
        if (line.message_id && line.request_id) {
            std::string key;
            key.reserve(line.message_id->size() + 1 + line.request_id->size());
            key.append(*line.message_id).append(":").append(*line.request_id);
            // The first line with a given pair is the one that counts; a repeat is dropped whole,
            // its model included. Lines lacking either id have no key and are always added.
            if (!usage_keys_.insert(std::move(key)).second) return;
        }
        // Claude Code writes "<synthetic>" on messages it made itself (a failed request's error):
        // no model answered them.
        const bool named = line.model && !line.model->empty() && *line.model != "<synthetic>";
        // Set before the has_usage check, so a line that names a model without a readable usage
        // object still updates it.
        if (named) model_.assign(*line.model);
        if (!line.has_usage) return;
        DailyStat v;
        v.input_tokens = line.input;
        v.output_tokens = line.output;
        v.cache_creation_tokens = line.cache_creation;
        v.cache_read_tokens = line.cache_read;
        // A line without a real model name is priced by the last one named before it, which is
        // empty if there was none yet.
        v.cost_usd = providers::claude_code::claude_cost(named ? *line.model : std::string_view(model_), line.input,
                                                         line.output, line.cache_creation, line.cache_read);
        out_.input_tokens += v.input_tokens;
        out_.output_tokens += v.output_tokens;
        out_.cache_creation_tokens += v.cache_creation_tokens;
        out_.cache_read_tokens += v.cache_read_tokens;
        out_.total_cost_usd += v.cost_usd;
        std::optional<std::string> day;
        if (line.timestamp) day = days_ ? days_->day_of_rfc3339(*line.timestamp) : local_day_of_rfc3339(*line.timestamp);
        if (!day) day = fallback_day_;
        // With neither a usable timestamp nor a fallback day, the usage stays in the session
        // totals but enters no day row, so the days can add up to less than the session.
        if (!day) return;
        v.date = std::move(*day);
        add_session_day(out_, v);
    }

    SessionTokenStats& out_;
    LocalDayCache* days_;  // none: the plain reading converts every time itself
    std::optional<std::string> fallback_day_;
    // The last real model name seen, never "<synthetic>"; finish() reports it for the whole
    // session.
    std::string model_;
    bool named_project_ = false;
    std::unordered_set<std::string> assistant_ids_;
    // Kept apart from assistant_ids_ because the keys differ: id "m" with requests "r1" and "r2"
    // is one message but two usages, "m:r1" and "m:r2".
    std::unordered_set<std::string> usage_keys_;
};

SessionTokenStats claude_session_start(const std::string& session_id, const std::string& project,
                                       const std::string& last_modified) {
    SessionTokenStats s;
    s.session_id = session_id;
    s.project = project;
    s.last_modified = last_modified;
    return s;
}

// If the file does not open, out goes back as it was started, without finish(), which is why its
// model stays empty instead of "unknown".
SessionTokenStats read_claude_file_fast(const fs::path& path, SessionTokenStats out, jf::ScanScratch& scratch) {
    BlockLineReader reader(scratch.buffer);
    if (!reader.open(path)) return out;
    ClaudeSessionCount count(out, &scratch.days);
    while (auto line = reader.next()) {
        // A plain text search that spares parsing lines with nothing to count. It may also hit a
        // nested or quoted word; read_claude_line then decides what the line really holds.
        const bool has_usage = holds(*line, "\"usage\"");
        const bool has_type = holds(*line, "\"type\"");
        if (!has_usage && !has_type) continue;
        // The line is counted inside the callback, while the parsed values its views refer to
        // still exist.
        jf::with_parsed_line(scratch.parser, *line,
                             [&](const auto& root) { count.add(read_claude_line(root), has_type, has_usage); });
    }
    count.finish();
    return out;
}

SessionTokenStats read_claude_file_plain(const fs::path& path, SessionTokenStats out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    ClaudeSessionCount count(out, nullptr);
    for (std::string line; std::getline(in, line);) {
        // getline removes only the "\n", so a file with "\r\n" endings would otherwise keep the
        // "\r".
        if (line.ends_with('\r')) line.pop_back();
        if (!core::is_valid_utf8(line) || core::is_blank(line)) continue;
        const bool has_usage = holds(line, "\"usage\"");
        const bool has_type = holds(line, "\"type\"");
        if (!has_usage && !has_type) continue;
        const auto root = jf::parse_plain(line);
        if (root.is_discarded()) continue;
        count.add(read_claude_line(root), has_type, has_usage);
    }
    count.finish();
    return out;
}

// A transcript as the listing saw it.
struct ClaudeFile {
    std::string project;
    std::string session_id;
    fs::path path;
    std::string last_modified;  // "" when the time is unknown: the file is then read without the cache
    // Stays 0 whenever last_modified is empty; size may be known even then.
    std::int64_t modified = 0;
    std::uint64_t size = 0;
};

// The "*.jsonl" entries directly in each project folder, in listing order.
Fallible<std::vector<ClaudeFile>> list_claude_files(const fs::path& projects) {
    std::vector<ClaudeFile> files;
    std::error_code ec;
    fs::directory_iterator it(projects, ec), end;
    // Only failing to open the projects folder is an error. A project folder that cannot be listed
    // is skipped, and a listing that fails midway keeps the files found so far.
    if (ec) return std::unexpected(ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) continue;
        const std::string project = core::lossy_utf8(it->path().filename().string());
        std::error_code list_ec;
        fs::directory_iterator entries(it->path(), list_ec);
        if (list_ec) continue;
        for (; entries != end; entries.increment(list_ec)) {
            if (list_ec) break;
            const std::string name = core::lossy_utf8(entries->path().filename().string());
            if (!name.ends_with(".jsonl")) continue;
            // 6 is the length of ".jsonl", so "abc.jsonl" becomes session "abc".
            ClaudeFile file{project, name.substr(0, name.size() - 6), entries->path(), {}, 0, 0};
            struct stat st {};
            // A file whose stat fails is still listed, with size 0 and no time. A time below one
            // second counts as unknown too.
            if (::stat(file.path.c_str(), &st) == 0) {
                file.size = static_cast<std::uint64_t>(st.st_size);
                if (st.st_mtim.tv_sec >= 1) {
                    file.modified = st.st_mtim.tv_sec;
                    file.last_modified = std::to_string(file.modified);
                }
            }
            files.push_back(std::move(file));
        }
    }
    return files;
}

}  // namespace

SessionTokenStats parse_usage_line(const fs::path& path, const std::string& session_id, const std::string& project,
                                   const std::string& last_modified, ScanReading reading) {
    auto start = claude_session_start(session_id, project, last_modified);
    if (reading == ScanReading::Plain) return read_claude_file_plain(path, std::move(start));
    jf::ScanScratch scratch;
    return read_claude_file_fast(path, std::move(start), scratch);
}

Fallible<TokenStatsOverview> ClaudeTokenStats::scan_claude_projects(ScanReading reading) {
    const fs::path projects = TRY(transcripts::claude_sessions::existing_claude_dir()) / "projects";
    std::error_code ec;
    if (!fs::exists(projects, ec)) return TokenStatsOverview{};
    const auto files = TRY(list_claude_files(projects));
    const bool fast = reading == ScanReading::Fast;

    // Run by the scan's threads for one file each. The mutex is held only around the map lookup
    // and the insert, never during the reading, so threads do not wait for each other's files.
    auto read_one = [&](std::size_t i, jf::ScanScratch& scratch) -> SessionTokenStats {
        const ClaudeFile& file = files[i];
        auto start = claude_session_start(file.session_id, file.project, file.last_modified);
        if (!fast) return read_claude_file_plain(file.path, std::move(start));
        if (file.last_modified.empty()) return read_claude_file_fast(file.path, std::move(start), scratch);
        const std::string key = file.path.string();
        {
            std::lock_guard lock(files_mutex_);
            auto it = files_.find(key);
            // Both must match: a line appended within the same second leaves the time alone but
            // changes the size.
            if (it != files_.end() && it->second.modified == file.modified && it->second.size == file.size)
                return it->second.stats;
        }
        auto stats = read_claude_file_fast(file.path, std::move(start), scratch);
        std::lock_guard lock(files_mutex_);
        // Stores the time and size from the listing, taken before the reading. If the file grew in
        // between, the next listing no longer matches and the file is read again.
        files_.insert_or_assign(key, CachedFile{file.modified, file.size, stats});
        return stats;
    };

    OverviewBuilder builder;
    std::vector<std::uint64_t> weights(files.size());
    // The largest files start first, so no thread is left with one big transcript at the end.
    if (fast)
        for (std::size_t i = 0; i < files.size(); ++i) weights[i] = files[i].size;
    run_in_order<jf::ScanScratch>(weights, fast ? scan_threads() : 1u, read_one, [&](std::size_t, SessionTokenStats s) {
        // A session without a counted message is left out entirely, so any usage it holds reaches
        // no project, day or model.
        if (s.message_count == 0) return;
        auto& project = builder.project(s.project);
        project.input_tokens += s.input_tokens;
        project.output_tokens += s.output_tokens;
        project.cost_usd += s.total_cost_usd;
        ++project.session_count;
        builder.add_session(std::move(s));
    });

    if (fast) {
        std::unordered_set<std::string> seen;
        // Cached files that this listing no longer found are dropped, which keeps deleted
        // transcripts from piling up in memory.
        for (const auto& file : files) seen.insert(file.path.string());
        std::lock_guard lock(files_mutex_);
        std::erase_if(files_, [&](const auto& entry) { return !seen.contains(entry.first); });
    }

    // Goes over the builder's sessions rather than the files, so the sessions left out above add
    // no days or models either.
    for (const auto& s : builder.sessions())
        for (const auto& day : s.days) builder.add_day(day);
    for (const auto& s : builder.sessions()) {
        // A session no model answered (a chat that failed at once) is no model's.
        if (s.model == "unknown" && s.input_tokens == 0 && s.output_tokens == 0) continue;
        // The whole session goes to its last named model. If it began with model A and ended with
        // B, all its tokens are B's here, though the cost was worked out line by line at each
        // model's price.
        auto& model = builder.model(providers::claude_code::model_display_name(s.model));
        model.input_tokens += s.input_tokens;
        model.output_tokens += s.output_tokens;
        model.cost_usd += s.total_cost_usd;
        ++model.session_count;
    }
    return std::move(builder).finish();
}

Fallible<TokenStatsOverview> ClaudeTokenStats::cached_claude_stats(bool force_refresh) {
    return overview_.get_or_scan(force_refresh, [this] { return scan_claude_projects(); });
}

std::size_t ClaudeTokenStats::cached_files() const {
    std::lock_guard lock(files_mutex_);
    return files_.size();
}

ClaudeTokenStats& claude_token_stats() {
    // Never destroyed: the snapshot job's thread may still be in a pass while statics go at exit.
    static auto* stats = new ClaudeTokenStats();
    return *stats;
}

}  // namespace tarnlex::quotas
