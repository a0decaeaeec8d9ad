/*
 * Works out from the session log which Claude session belongs to an app session, and adds lines
 * that record such a binding. Each query reads the log text whole and runs every JSON object in it
 * through a callback, which keeps the record with the greatest ts; the order of lines matters only
 * between equal ones. A lookup compares that record with the binding stored in the database and
 * may go through the text a second time under stricter conditions. Recording goes through the same
 * text first, to skip a binding that is already the newest and to reuse a known transcript path.
 */
#include "transcripts/tracker_log.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "core/record_json.h"
#include "core/text.h"
#include "database/database.h"
#include "transcripts/location.h"
#include "transcripts/tracker_file.h"
#include "transcripts/transcript_reader.h"
#include "workspace/remote_path.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::transcripts::claude_session_tracker {
namespace {

// A line this side adds to the log the hook writes, its keys in the hook's (ascending) order.
struct BindingLine {
    std::string app_session_id;
    std::string cwd;
    std::string session_id;
    std::string source;
    std::string transcript_path;
    std::int64_t ts = 0;
};
constexpr auto fields_of(const BindingLine*) {
    using B = BindingLine;
    using core::field;
    return std::tuple{field("app_session_id", &B::app_session_id), field("cwd", &B::cwd),
                      field("session_id", &B::session_id),         field("source", &B::source),
                      field("transcript_path", &B::transcript_path), field("ts", &B::ts)};
}

// The pointer leads into v, so it is good only while v lives; callbacks copy what they keep. A
// missing key and a value of another type both give null.
const std::string* string_of(const json& v, std::string_view key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A ts that is missing or not an integer counts as 0, the oldest position in use here.
std::int64_t ts_of(const json& v) {
    auto it = v.find("ts");
    if (it == v.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

// Calls f on every line of the text that parses as a JSON object.
template <class F>
void for_each_record(std::string_view text, F&& f) {
    for (auto line : claude_sessions::split_lines(text)) {
        std::string trimmed = core::trim(line);
        if (trimmed.empty()) continue;
        json v = core::parse_json(trimmed);
        // A line that is damaged or cut short costs only itself; the records around it still
        // count.
        if (v.is_discarded() || !v.is_object()) continue;
        f(v);
    }
}

bool usable_transcript(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused, as are an empty file and a
    // folder.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool contains(const std::vector<std::string>* list, const std::string& value) {
    return list && std::find(list->begin(), list->end(), value) != list->end();
}

Fallible<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    std::stringstream ss;
    // An empty log sets the fail bit on ss, not the bad bit on in, so it comes back as an empty
    // string rather than an error.
    ss << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
    return ss.str();
}

// No database, no lock, a failed query, no row, and a NULL or empty column all read as "not
// bound", which lets the caller take the newest record as it is.
std::optional<std::string> bound_claude_session(database::Database* db, std::string_view app_session_id) {
    if (!db) return std::nullopt;
    auto guard = database::lock_conn(db->main());
    if (!guard) return std::nullopt;
    auto stmt = guard->conn().prepare("SELECT claude_session_id FROM sessions WHERE id = ?1");
    if (!stmt || !stmt->bind(1, app_session_id) || !stmt->step().value_or(false)) return std::nullopt;
    auto value = stmt->get_optional_text(0);
    if (!value || !*value || (*value)->empty()) return std::nullopt;
    return **value;
}

}  // namespace

// Backslashes are turned before the trailing slashes are cut, so that a trailing backslash goes
// too: "C:\Work\App\" becomes "c:/work/app". Paths that differ only in case compare equal.
std::string normalize_path_key(std::string_view path) {
    std::string key = core::trim(path);
    for (char& c : key)
        if (c == '\\') c = '/';
    return core::unicode_lower(core::trim_trailing_slashes(key));
}

std::optional<HookRecord> read_hook_records(std::string_view log_text, const HookQuery& q) {
    std::optional<std::string> project_key;
    if (q.project_path) {
        std::string trimmed = core::trim(*q.project_path);
        // A blank project path leaves the key unset, which turns the project filter off.
        if (!trimmed.empty()) project_key = normalize_path_key(trimmed);
    }
    std::optional<HookRecord> best;
    for_each_record(log_text, [&](const json& v) {
        const auto* app = string_of(v, "app_session_id");
        if (!app || *app != q.app_session_id) return;
        if (project_key) {
            const auto* cwd = string_of(v, "cwd");
            // A record without a cwd is not held against the project; only a different one rules
            // it out.
            if (cwd && !cwd->empty() && normalize_path_key(*cwd) != *project_key) return;
        }
        const auto* sid = string_of(v, "session_id");
        if (!sid || sid->empty() || contains(q.excluded, *sid)) return;
        if (q.allowed_sources) {
            const auto* source = string_of(v, "source");
            // A record without a source is looked up as an empty string, so it passes only if the
            // list holds one.
            if (!contains(q.allowed_sources, source ? *source : std::string())) return;
        }
        const std::int64_t ts = ts_of(v);
        // The bound is exclusive: with min_ts 100, a record at 100 is dropped and one at 101
        // stays.
        if (ts <= q.min_ts) return;
        // Between equal ts the earlier line stays.
        if (best && ts <= best->ts) return;
        const auto* transcript = string_of(v, "transcript_path");
        // Asked last because it touches the disk: only a record that would otherwise win gets
        // here. One that names no transcript is accepted unchecked.
        if (transcript && !transcript->empty() && !usable_transcript(*transcript)) return;
        best = HookRecord{ts, *sid};
    });
    return best;
}

// Counts the session's records under whatever app session they were written, and gives 0 when
// there are none.
std::int64_t last_position_of(std::string_view log_text, std::string_view session_id) {
    std::int64_t last = 0;
    for_each_record(log_text, [&](const json& v) {
        const auto* sid = string_of(v, "session_id");
        if (sid && *sid == session_id) last = std::max(last, ts_of(v));
    });
    return last;
}

Fallible<std::optional<std::string>> latest_claude_session_id(database::Database* db, const fs::path& claude_dir,
                                                              std::string_view app_session_id,
                                                              const std::vector<std::string>& exclude,
                                                              std::optional<std::string_view> workspace_id,
                                                              std::optional<std::string_view> project_path) {
    using Answer = std::optional<std::string>;
    // A workspace on a remote host gets an empty answer before the log or the database is touched.
    if (app_session_id.empty() || (workspace_id && workspace::remote_host_id(*workspace_id))) return Answer();
    const fs::path log_path = claude_dir / kTrackerLogName;
    std::error_code ec;
    if (!fs::exists(log_path, ec)) return Answer();
    const std::string text = TRY(read_text(log_path));
    std::vector<std::string> excluded;
    for (const auto& id : exclude)
        if (!id.empty()) excluded.push_back(id);
    auto bound = bound_claude_session(db, app_session_id);

    // The query points at excluded, which must outlive both passes; the second pass keeps the
    // exclusions and the project filter.
    HookQuery query{app_session_id, &excluded, project_path};
    auto newest = read_hook_records(text, query);
    if (!newest) return Answer();
    if (!bound || newest->session_id == *bound) return Answer(newest->session_id);

    // Bound elsewhere already: only a continuation of that transcript moves the binding.
    static const std::vector<std::string> kContinuations = {"clear", "compact", "fork"};
    query.allowed_sources = &kContinuations;
    // Say A is bound and last seen at 100, C follows at 150 with source "compact" and B at 200
    // with "startup". The first pass finds B, the second drops it for its source and answers C.
    // Without C the answer is empty.
    query.min_ts = last_position_of(text, *bound);
    auto continued = read_hook_records(text, query);
    if (!continued) return Answer();
    return Answer(continued->session_id);
}

Fallible<void> record_chat_binding(const fs::path& claude_dir, std::string_view app_session_id,
                                   std::string_view claude_session_id, std::string_view project_path,
                                   std::int64_t now_ms) {
    const fs::path log_path = claude_dir / kTrackerLogName;
    // A log that is missing or cannot be read counts as empty, so the line is still appended.
    std::string text = read_text(log_path).value_or(std::string());

    std::optional<HookRecord> newest;
    // The newest transcript path logged for this Claude session, from a record of any app session.
    std::optional<std::pair<std::int64_t, std::string>> known_path;
    for_each_record(text, [&](const json& v) {
        const auto* sid = string_of(v, "session_id");
        if (!sid || sid->empty()) return;
        const std::int64_t ts = ts_of(v);
        const auto* app = string_of(v, "app_session_id");
        if (app && *app == app_session_id && (!newest || ts > newest->ts)) newest = HookRecord{ts, *sid};
        const auto* transcript = string_of(v, "transcript_path");
        if (*sid == claude_session_id && transcript && !transcript->empty() && (!known_path || ts > known_path->first))
            known_path.emplace(ts, *transcript);
    });
    // Only the newest record counts: after A at 100 and B at 200, binding A again appends a new
    // line, since the older one would lose to B.
    if (newest && newest->session_id == claude_session_id) return {};

    std::string transcript = known_path ? known_path->second
                                        : (claude_dir / "projects" / claude_sessions::encode_project_dir(project_path) /
                                           (std::string(claude_session_id) + ".jsonl"))
                                              .string();
    // Filled by position, and all members but the last are strings, so the order here must follow
    // the struct's; a swap would still compile. The source "chat" is not among the continuations,
    // so this line alone does not move a chat already bound to another session.
    const BindingLine record{std::string(app_session_id), std::string(project_path), std::string(claude_session_id), "chat",
                             std::move(transcript), now_ms < 0 ? 0 : now_ms};
    return append_tracker_line(claude_dir, core::dump_json(core::record_json(record)));
}

}  // namespace tarnlex::transcripts::claude_session_tracker
