/*
 * Rebuilds a conversation that /clear split over several transcripts. Resolution runs in two
 * phases: it walks back from the given id to a root by comparing time stamps, then forward from
 * that root, one successor at a time, until no transcript fits. A ChainReading shared by both
 * phases keeps what was parsed and archives the resolved transcripts at once or hands them on for
 * later. The resulting list of ids is what the message collector and the file locator work from,
 * and the archive stands in for transcripts whose file is gone. Resolving also writes to the
 * database: archived messages, and the id a live session is bound to.
 */
#include "transcripts/clear_chain.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "database/database.h"
#include "database/live_sessions.h"
#include "transcripts/limits.h"
#include "transcripts/location.h"
#include "transcripts/message_archive.h"
#include "core/rfc3339.h"
#include "transcripts/transcript_reader.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::transcripts::claude_sessions {
namespace {

// Only the forward search needs this exact tag; the backward walk accepts a plain "/clear" in an
// early human message.
constexpr std::string_view kClearMarker = "<command-name>/clear</command-name>";

// Both ends are inclusive and the lower bound is negative, so a new transcript whose first time
// lies a few seconds before the old one's last still matches. Callers pass the later transcript's
// start first and the earlier one's end second; swapping them would flip the sign.
bool in_clear_window(std::int64_t seconds) {
    return seconds >= limits::kClearWindowBeforeSeconds && seconds <= limits::kClearWindowAfterSeconds;
}

// The .jsonl entries of a folder other than `except`, in listing order; none when unlistable.
std::optional<std::vector<fs::directory_entry>> jsonl_entries(const fs::path& folder, std::string_view except) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<fs::directory_entry> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".jsonl")) continue;
        // Leaves out the transcript whose neighbour is being sought, so it cannot be picked as its
        // own predecessor or successor.
        if (it->path().stem().string() == except) continue;
        out.push_back(*it);
    }
    return out;
}

// Converted from the file clock to the system clock, as the epoch of the file clock is up to the
// library. The value only orders candidates; an entry whose time cannot be read is dropped by the
// callers.
std::optional<std::int64_t> mtime_ns(const fs::directory_entry& entry) {
    std::error_code ec;
    auto t = entry.last_write_time(ec);
    if (ec) return std::nullopt;
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
}

// The first lines of a file, at most `count`; lines that cannot be read (bad UTF-8) come back
// as none but still count.
std::vector<std::optional<std::string>> head_lines(std::ifstream& in, std::size_t count) {
    std::vector<std::optional<std::string>> out;
    std::string line;
    while (out.size() < count && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Moving the line out is fine because getline clears the string before it fills it again.
        // An invalid line still takes a slot, so the limit is on lines read, not on lines usable.
        if (!core::first_invalid_utf8(line)) out.emplace_back(std::move(line));
        else out.emplace_back(std::nullopt);
    }
    return out;
}

// A transcript that could not be read has no end time, and without an end time the forward walk
// stops.
std::optional<std::string> last_timestamp_of(const std::shared_ptr<const ScannedTranscript>& transcript) {
    return transcript ? transcript->last_timestamp() : std::nullopt;
}

// Searched from the back because the final messages may carry no time stamp; the last one that has
// one decides.
std::optional<std::string> last_timestamp(const std::vector<SessionMessage>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->timestamp) return it->timestamp;
    return std::nullopt;
}

// The fallback when the root is gone and was never archived: the oldest-modified transcript of
// the folder with the /clear marker anywhere in its first lines.
std::optional<fs::path> fallback_successor(const fs::path& folder, std::string_view root) {
    auto entries = jsonl_entries(folder, root);
    if (!entries) return std::nullopt;
    std::optional<std::pair<std::int64_t, fs::path>> best;
    for (const auto& entry : *entries) {
        std::ifstream in(entry.path(), std::ios::binary);
        if (!in) continue;
        bool marked = false;
        // The raw line is searched without parsing it as JSON, so the marker counts in whatever
        // member it stands. The root's end is unknown here, so no time window can narrow the
        // choice.
        for (const auto& line : head_lines(in, limits::kSuccessorHeadLines))
            if (line && !core::trim(*line).empty() && line->find(kClearMarker) != std::string::npos) marked = true;
        if (!marked) continue;
        auto t = mtime_ns(entry);
        if (!t) continue;
        // Strictly less, so of two files with the same modification time the one listed first
        // stays.
        if (!best || *t < best->first) best.emplace(*t, entry.path());
    }
    if (!best) return std::nullopt;
    return best->second;
}

// Failures are only logged: the chain is already resolved and is returned even if the row could
// not be moved. Only the first session bound to the given id changes, and if none is bound nothing
// happens.
void point_session_at(database::Database& db, std::string_view given, std::string_view newest) {
    auto sessions = database::list_live_sessions(db);
    if (!sessions) {
        core::log::warn(kLogTarget, "更新后继会话 ID 失败: {}", sessions.error().display());
        return;
    }
    for (const auto& s : *sessions) {
        if (s.claude_session_id && *s.claude_session_id == given) {
            if (auto set = set_claude_session_id(db, s.id, newest); !set)
                core::log::warn(kLogTarget, "更新后继会话 ID 失败: {}", set.error());
            return;
        }
    }
}

}  // namespace

std::string find_clear_root(const fs::path& projects_dir, std::string_view project_path, const fs::path& chain_folder,
                            std::string_view session_id) {
    ChainReading reading;
    return find_clear_root(projects_dir, project_path, chain_folder, session_id, reading);
}

std::string find_clear_root(const fs::path& projects_dir, std::string_view project_path, const fs::path& chain_folder,
                            std::string_view session_id, ChainReading& reading) {
    std::string current(session_id);
    // The step limit also ends a walk that would circle between short transcripts lying inside
    // each other's window. Each break below leaves the last id reached as the root, so a missing
    // or unreadable file yields that id, not an error.
    for (int step = 0; step < limits::kChainSteps; ++step) {
        auto found = find_session_jsonl(projects_dir, project_path, current);
        if (!found || !*found) break;
        auto transcript = reading.read(**found);
        if (!transcript) break;
        bool opens_with_clear = false;
        // Only the first few messages are looked at, since a /clear typed later in the
        // conversation says nothing about how this transcript began.
        for (const auto& m : transcript->first_session_messages(limits::kClearMessageWindow))
            if (m.role == "human" && m.content.find("/clear") != std::string::npos) opens_with_clear = true;
        if (!opens_with_clear) break;
        // The start of the current transcript is the fixed point each possible predecessor's end
        // is measured against.
        std::optional<std::int64_t> t0;
        if (auto first = transcript->first_timestamp()) t0 = core::parse_rfc3339_ns(*first);
        if (!t0) break;
        auto entries = jsonl_entries(chain_folder, current);
        if (!entries) break;
        std::vector<ClearCandidate> kept;
        for (const auto& entry : *entries) {
            // Each other transcript of the folder is read once and let go: a folder can hold thousands.
            auto other = ScannedTranscript::read(entry.path());
            if (!other) continue;
            auto last = (*other)->last_timestamp();
            if (!last) continue;
            auto t = core::parse_rfc3339_ns(*last);
            if (!t) continue;
            if (in_clear_window(core::whole_seconds_between(*t0, *t)))
                kept.push_back({entry.path().stem().string(), entry.path(), *t});
        }
        if (kept.empty()) break;
        // Of several that fit, the one that ended last wins. With the current start at 12:00:00,
        // transcripts that ended at 11:58:30 (90 s) and 11:59:58 (2 s) both lie in the window, and
        // the second becomes the next current.
        std::stable_sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.time_ns < b.time_ns; });
        current = kept.back().stem;
    }
    return current;
}

namespace {

// The successor of a transcript whose last message has the time stamp t_end_text.
std::optional<ClearCandidate> successor_after(const fs::path& chain_folder, std::string_view current_id,
                                              const std::optional<std::string>& t_end_text) {
    // Without an end time no candidate can be tested against the window, so the chain ends here.
    if (!t_end_text) return std::nullopt;
    auto entries = jsonl_entries(chain_folder, current_id);
    if (!entries) return std::nullopt;
    std::vector<ClearCandidate> candidates;
    for (const auto& entry : *entries)
        if (auto t = mtime_ns(entry)) candidates.push_back({entry.path().stem().string(), entry.path(), *t});
    // time_ns holds the modification time here, not the last message time as in the backward walk.
    // The oldest comes first, so the first candidate that passes is the earliest modified one, and
    // later successors are left for later hops.
    std::stable_sort(candidates.begin(), candidates.end(), [](auto& a, auto& b) { return a.time_ns < b.time_ns; });
    for (const auto& candidate : candidates) {
        std::ifstream in(candidate.path, std::ios::binary);
        if (!in) continue;
        auto t_end = core::parse_rfc3339_ns(*t_end_text);
        if (!t_end) continue;
        bool marked = false;
        std::optional<std::int64_t> earliest;
        for (const auto& line : head_lines(in, limits::kSuccessorHeadLines)) {
            if (!line || core::trim(*line).empty()) continue;
            json value = core::parse_json(*line);
            if (value.is_discarded() || !value.is_object()) continue;
            // Stricter than the raw search of the fallback: the marker counts only inside a
            // message whose content is a plain string, not in a list of content blocks.
            if (auto m = value.find("message"); m != value.end() && m->is_object()) {
                auto c = m->find("content");
                if (c != m->end() && c->is_string() && c->get_ref<const std::string&>().find(kClearMarker) != std::string::npos)
                    marked = true;
            }
            // The smallest time of the head lines is taken, as lines may lack a time stamp or
            // stand out of order. The marker and the time may come from different lines.
            if (auto ts = value.find("timestamp"); ts != value.end() && ts->is_string())
                if (auto t = core::parse_rfc3339_ns(ts->get_ref<const std::string&>()); t && (!earliest || *t < *earliest))
                    earliest = t;
        }
        // If the current transcript ended at 10:00:00, an earliest time of 10:00:03 gives 3 s and
        // fits, while 10:05:00 gives 300 s and the next candidate is tried.
        if (marked && earliest && in_clear_window(core::whole_seconds_between(*earliest, *t_end))) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ClearCandidate> find_clear_successor(const fs::path& chain_folder, std::string_view current_id,
                                                   const std::vector<SessionMessage>& current_messages) {
    return successor_after(chain_folder, current_id, last_timestamp(current_messages));
}

std::shared_ptr<const ScannedTranscript> ChainReading::read(const fs::path& path) {
    for (const auto& [p, transcript] : kept_)
        if (p == path) return transcript;
    auto read = ScannedTranscript::read(path);
    std::shared_ptr<const ScannedTranscript> transcript = read ? *read : nullptr;
    // A failed read is kept too, as null, so the same path is not tried again during this
    // resolution.
    kept_.emplace_back(path, transcript);
    return transcript;
}

void ChainReading::archive(database::Database& db, std::string_view session_id, std::string_view project_path,
                           const std::shared_ptr<const ScannedTranscript>& transcript) {
    if (!transcript) return;
    // The ids are copied because the caller's views may be gone by the time the list is used, and
    // the shared pointer keeps the transcript alive. Its messages are extracted only when the
    // archiving is done.
    if (defer_archive_) pending_.push_back({std::string(session_id), std::string(project_path), transcript});
    else archive_messages(db, session_id, project_path, transcript->session_messages());
}

void archive_pending(database::Database& db, const std::vector<ChainReading::Pending>& pending) {
    // The transcript is dereferenced unchecked: archive() returns early on null, so it never lists
    // one.
    for (const auto& p : pending) archive_messages(db, p.session_id, p.project_path, p.transcript->session_messages());
}

Fallible<std::vector<std::string>> resolve_session_chain(database::Database& db, const fs::path& projects_dir,
                                                         std::string_view project_path, std::string_view session_id) {
    ChainReading reading;
    return resolve_session_chain(db, projects_dir, project_path, session_id, reading);
}

Fallible<std::vector<std::string>> resolve_session_chain(database::Database& db, const fs::path& projects_dir,
                                                         std::string_view project_path, std::string_view session_id,
                                                         ChainReading& reading) {
    auto found = TRY(find_session_jsonl(projects_dir, project_path, session_id));
    // The folder of the file actually found takes precedence; the one derived from the project
    // path serves only when the session's own file is gone.
    std::optional<fs::path> folder = found ? std::optional(found->parent_path()) : find_project_dir(projects_dir, project_path);
    std::string root =
        folder ? find_clear_root(projects_dir, project_path, *folder, session_id, reading) : std::string(session_id);
    auto root_file = TRY(find_session_jsonl(projects_dir, project_path, root));
    std::vector<std::string> chain{root};
    if (!folder) return chain;

    std::string current_id = root;
    std::optional<std::string> current_end;  // the time stamp the current transcript ended at
    // The end time of the root comes from its file, else from its archived messages, else from a
    // marked successor in the folder. If all three fail, current_end stays empty and the chain is
    // the root alone.
    if (root_file) {
        auto transcript = reading.read(*root_file);
        current_end = last_timestamp_of(transcript);
        reading.archive(db, root, project_path, transcript);
    } else if (auto archived = archived_as_messages(db, root); !archived.empty()) {
        current_end = last_timestamp(archived);
    } else if (auto fallback = fallback_successor(*folder, root)) {
        // The missing root stays first in the chain and the fallback is added behind it. That is
        // the one id beyond the root and the hops, hence 1 + 1 + 20 = 22 at most.
        current_id = fallback->stem().string();
        auto transcript = reading.read(*fallback);
        current_end = last_timestamp_of(transcript);
        reading.archive(db, current_id, project_path, transcript);
        chain.push_back(current_id);
    }

    for (int hop = 0; hop < limits::kChainSteps; ++hop) {
        auto next = successor_after(*folder, current_id, current_end);
        if (!next) break;
        auto transcript = reading.read(next->path);
        // An unreadable successor still joins the chain, but it leaves no end time, so the next
        // hop finds nothing and the walk ends.
        current_end = last_timestamp_of(transcript);
        reading.archive(db, next->stem, project_path, transcript);
        chain.push_back(next->stem);
        current_id = next->stem;
    }

    // Nothing to move when the root has no successor or the given id is already the newest.
    if (chain.size() > 1 && chain.back() != session_id) point_session_at(db, session_id, chain.back());
    return chain;
}

Fallible<fs::path> locate_chain_transcript(database::Database& db, const fs::path& projects_dir,
                                           std::string_view project_path, std::string_view session_id) {
    // Resolving has its usual effects here too: transcripts are archived and the live session may
    // be moved to a newer id.
    auto chain = TRY(resolve_session_chain(db, projects_dir, project_path, session_id));
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // A lookup error is treated like a missing file, and the next older id is tried.
        auto found = find_session_jsonl(projects_dir, project_path, *it);
        if (found && *found) return **found;
    }
    return std::unexpected(core::say("transcripts.chain_missing", "未找到会话 JSONL 文件（原始文件可能已被 /clear 删除，且未找到后继会话）"));
}

std::string chain_separator_text(std::size_t position) {
    return fmt::format("── /clear 分界线（会话 {}） ──", position);
}

Fallible<ChainMessages> collect_chain_messages(database::Database& db, const std::vector<std::string>& chain,
                                               const fs::path& projects_dir, std::string_view project_path) {
    ChainMessages out;
    std::size_t archived_used = 0;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        std::vector<SessionMessage> messages;
        // A file that is missing, cannot be parsed or holds no messages leaves the list empty,
        // which is what sends this id to the archive below.
        if (auto found = find_session_jsonl(projects_dir, project_path, chain[i]); found && *found)
            if (auto parsed = parse_transcript_messages(**found)) messages = std::move(*parsed);
        if (messages.empty()) {
            messages = archived_as_messages(db, chain[i]);
            archived_used += messages.size();
        }
        if (messages.empty()) continue;
        // The output never opens with a separator, and its number is the chain position, not a
        // count of the parts shown. If the second of three ids has no messages, the first part is
        // followed directly by the separator for 3. The time stamp must be taken before the
        // messages are moved out below.
        if (i > 0 && !out.messages.empty())
            out.messages.push_back({"system", chain_separator_text(i + 1), messages.front().timestamp, std::nullopt});
        std::move(messages.begin(), messages.end(), std::back_inserter(out.messages));
    }
    if (out.messages.empty()) {
        core::log::error(kLogTarget, "[collect_chain_messages] 所有消息为空！chain=[{}], project_path={}", fmt::join(chain, ", "),
                   project_path);
        return std::unexpected(core::say("transcripts.chain_empty", "会话中没有消息（JSONL 和归档均为空）\n链: [{chain}]\n项目: {path}",
                                         {fmt::format("{}", fmt::join(chain, ", ")), project_path}));
    }
    // The first number counts every id of the chain, even those that gave nothing, while the
    // second counts archived messages, not transcripts.
    out.source_note = archived_used ? fmt::format("合并 {} 个会话（含 SQLite 归档 {} 条）", chain.size(), archived_used)
                                    : fmt::format("合并 {} 个会话（JSONL 原始文件）", chain.size());
    return out;
}

Fallible<bool> set_claude_session_id(database::Database& db, std::string_view id, std::string_view claude_session_id) {
    // The guard holds the connection until the function returns, so the update runs under the
    // lock. An id without a row gives false, not an error.
    auto guard = TRY_MSG(database::lock_conn(db.main()));
    auto changed = TRY_MSG(guard->execute("UPDATE sessions SET claude_session_id = ?1 WHERE id = ?2",
                                      std::string(claude_session_id), std::string(id)));
    return changed > 0;
}

}  // namespace tarnlex::transcripts::claude_sessions
