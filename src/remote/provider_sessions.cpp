/*
 * Lists the saved sessions of the agent tools on a remote host, reads the title of one session and
 * tells whether a session exists, by running shell scripts over the SSH pool and parsing what they
 * print. A listing runs from remote_sessions, which picks the script for the provider, to
 * parse_listing, which cuts the output into per-file sections and lets the provider's parser turn
 * each into a row or drop it. OpenCode goes its own way and is asked through its own command line.
 * Script and parser share marker texts, separators and block order, so a change to one needs the
 * same change in the other.
 */
#include "remote/provider_sessions.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <variant>

#include "core/agent_tools.h"
#include "core/json_utils.h"
#include "core/local_time.h"
#include "core/rfc3339.h"
#include "core/say.h"
#include "core/text.h"
#include "providers/antigravity/conversation_store.h"
#include "providers/codebuddy/session_store.h"
#include "providers/codex/rollout_files.h"
#include "providers/codex/rollout_reading.h"
#include "providers/gemini/chat_store.h"
#include "providers/grok/session_store.h"
#include "providers/json_lines.h"
#include "providers/kimi_code/session_store.h"
#include "providers/pi/session_store.h"
#include "providers/text_helpers.h"
#include "remote/batched_reads.h"
#include "remote/remote_script.h"
#include "remote/session_scripts.h"
#include "ssh/file_io.h"
#include "ssh/markers.h"
#include "ssh/quote.h"
#include "transcripts/location.h"
#include "transcripts/remote_transcripts.h"

namespace tarnlex::remote {

using json = nlohmann::json;
using providers::CliSession;

namespace detail {

// The whole trimmed text must be a number, otherwise the result is 0: " 1700000000\n" gives
// 1700000000, while "12x", "12.5", an empty text and a value beyond 64 bits all give 0. Callers
// cannot tell a real 0 from a failed parse.
std::int64_t parse_i64(std::string_view text) {
    std::int64_t v = 0;
    auto t = core::trim(text);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && end == t.data() + t.size() ? v : 0;
}

// An unreadable time gives an empty text, which lets the caller keep the file time it already has.
// The parsed value is in nanoseconds, so dividing by 1'000'000'000 drops the fraction of a second.
std::string rfc3339_local(std::string_view text) {
    auto ns = core::parse_rfc3339_ns(text);
    if (!ns) return {};
    return format_epoch_secs(*ns / 1'000'000'000);
}

// Only the last extension goes: "/a/b/x.y.jsonl" gives "x.y". A name whose only dot comes first,
// such as ".jsonl", gives an empty text, and the callers that use the stem as an id reject that.
std::string file_stem(std::string_view path) {
    auto name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    auto dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// A key that is missing and a key with an empty value read the same, so the parsers need only one
// check for both.
std::string key(const Section& s, const std::string& name) {
    auto it = s.keys.find(name);
    return it == s.keys.end() ? std::string() : it->second;
}

// A run under the host's limit; at the limit, the given text.
Result<ssh::ExecOutput> run_limited(const SessionHost& host, const std::string& script, const std::string& timeout_text) {
    // The time-out is recognised by the prefix of the error text, and only then is the message
    // replaced by the caller's. A failure of another kind goes on through as_result.
    ssh::ExecLimits limits;
    limits.timeout = host.limit;
    auto out = ssh::exec_capture(host.pool, host.host_id, script, limits);
    if (!out && out.error().starts_with(ssh::kExecTimedOut)) return std::unexpected(AppError::custom(timeout_text));
    return core::as_result(std::move(out));
}

// The limit is shown in whole seconds, rounded down: 90'000 ms reads as 90 and 1'500 ms as 1.
std::string labelled_timeout(const SessionHost& host, std::string_view label) {
    return core::say("remote.step_timed_out", "远端{step}超时（{seconds}s）",
                     {label, std::to_string(std::chrono::duration_cast<std::chrono::seconds>(host.limit).count())});
}

Result<ssh::ExecOutput> run_labelled(const SessionHost& host, const std::string& script, std::string_view label) {
    return run_limited(host, script, labelled_timeout(host, label));
}

std::string grok_path_key(std::string_view path) {
    return core::ascii_lower(core::trim_trailing_slashes(core::replace_all(core::trim(path), "\\", "/"), core::SlashRoot::KeepDrive));
}

// Like grok_path_key, but white space around the path counts and the default handling of the root
// applies. Both sides of a comparison must go through the same one of the two functions.
std::string path_compare_key(std::string_view path) {
    return core::ascii_lower(core::trim_trailing_slashes(core::replace_all(path, "\\", "/")));
}

// Lines that parse_entry rejects are skipped. The scripts cut the transcript at 8192 bytes, so the
// last line can be incomplete.
std::vector<providers::antigravity::AgyTranscriptEntry> ag_entries(std::string_view text) {
    std::vector<providers::antigravity::AgyTranscriptEntry> entries;
    for (auto line : providers::split_lines(text))
        if (auto e = providers::antigravity::parse_entry(core::trim(line))) entries.push_back(std::move(*e));
    // Callers take the first entry as the start of the session, so the order must follow
    // step_index and not the order in the file. The stable sort leaves entries with equal steps as
    // they were written.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.step_index < b.step_index; });
    return entries;
}

// The first USER_INPUT entry alone decides. When nothing but blank lines is left of it after
// stripping, there is no title, and later inputs are not tried.
std::optional<std::string> ag_title(const std::vector<providers::antigravity::AgyTranscriptEntry>& entries) {
    for (const auto& e : entries) {
        if (e.type != "USER_INPUT") continue;
        auto line = providers::first_nonblank_line(providers::antigravity::strip_user_input(e.content));
        return line ? std::optional(providers::truncate_title(*line)) : std::nullopt;
    }
    return std::nullopt;
}

// The quoted value after the first ":" of a grep -o match ("sessionId": "x").
std::optional<std::string> quoted_value(std::string_view match) {
    // For "sessionId": "ab-1" the first colon follows the key, so the next pair of quotes encloses
    // ab-1. An empty value counts as no match, which lets gemini_session fall back to the file
    // name. Escapes inside the value are not decoded.
    auto colon = match.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto open = match.find('"', colon);
    if (open == std::string_view::npos) return std::nullopt;
    auto close = match.find('"', open + 1);
    if (close == std::string_view::npos || close == open + 1) return std::nullopt;
    return std::string(match.substr(open + 1, close - open - 1));
}

// Both times start from the one given, usually the file's modification time. Parsers that find
// better times in the data overwrite them afterwards.
CliSession base_session(std::string id, std::string_view provider, const std::string& project, const std::string& time) {
    CliSession s;
    s.id = std::move(id);
    s.provider_id = provider;
    s.project_path = project;
    s.created_at = time;
    s.updated_at = time;
    return s;
}
// A final title ends the scan at once, even when a user text came before it. The first user text
// is only remembered and is turned into a title when the whole output holds no final one.
std::optional<std::string> codex_title(std::string_view output) {
    std::optional<std::string> candidate;
    for (auto line : providers::split_lines(output)) {
        auto c = providers::codex::title_candidate(core::trim(line));
        if (auto* final_title = std::get_if<providers::codex::FinalTitle>(&c)) return final_title->title;
        if (auto* first = std::get_if<providers::codex::FirstUserText>(&c); first && !candidate) candidate = first->text;
    }
    return candidate ? providers::codex::title_from_candidate(*candidate) : std::nullopt;
}

// The candidates build up over the lines until summarize_line reports that it needs no more. The
// choice among them is made once, after the loop.
std::optional<std::string> codebuddy_title(std::string_view output) {
    providers::codebuddy::TitleCandidates candidates;
    for (auto line : providers::split_lines(output))
        if (providers::codebuddy::summarize_line(providers::parse_json_line(core::trim(line)), candidates)) break;
    return providers::codebuddy::clean_user_text(candidates);
}

// Prints the end of the session index, then the modification times of the newest wire.jsonl files,
// each part under its own marker for kimi_sessions. The index is read from its end by bytes, so
// its first line may be a fragment.
std::string kimi_index_script(std::size_t index_bytes, int times) {
    // The bare echo ends an index that has no final newline, otherwise the next marker would stick
    // to its last entry. The times come from find -printf where it exists, then from stat -c, then
    // from stat -f, since GNU, busybox and BSD tools differ here. W stays unquoted on purpose so
    // that the shell splits it into separate find arguments. The doubled braces are fmt's escape
    // for the {} that find needs.
    return fmt::format(
        "H=\"{}\"; [ -f \"$H/session_index.jsonl\" ] || exit 0; echo '===KIMIIDX==='; tail -c {} "
        "\"$H/session_index.jsonl\"; echo; echo '===KIMIMTIME==='; W=\"-mindepth 3 -maxdepth 5 -type f -name wire.jsonl\"; "
        "T=$(find \"$H/sessions\" $W -printf '%T@ %p\\n' 2>/dev/null); [ -n \"$T\" ] || T=$(find \"$H/sessions\" $W -exec stat -c "
        "'%Y %n' {{}} + 2>/dev/null || find \"$H/sessions\" $W -exec stat -f '%m %N' {{}} + 2>/dev/null); printf '%s\\n' \"$T\" | sort "
        "-rn | head -n {}",
        core::kKimiCodeTool.remote_home, index_bytes, times);
}

std::map<std::string, std::int64_t> kimi_wire_mtimes(std::string_view times) {
    std::map<std::string, std::int64_t> mtimes;
    for (auto raw : providers::split_lines(times)) {
        auto line = core::trim(raw);
        auto space = line.find(' ');
        if (line.empty() || space == std::string::npos) continue;
        // The seconds end at the first dot or at the space, whichever comes first. Output of find
        // -printf has a fraction; that of stat has none, and there the first dot lies in the path,
        // beyond the space.
        auto secs = parse_i64(std::string_view(line).substr(0, std::min(line.find('.'), space)));
        std::vector<std::string_view> parts;
        std::string_view path = std::string_view(line).substr(space + 1);
        for (std::size_t at = 0;;) {
            auto slash = path.find('/', at);
            parts.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
            if (slash == std::string_view::npos) break;
            at = slash + 1;
        }
        // The size check comes first because parts.size() - 4 would wrap round on a path with
        // fewer than four parts.
        if (parts.size() > 3 && parts.back() == "wire.jsonl") mtimes[std::string(parts[parts.size() - 4])] = secs;
    }
    return mtimes;
}

}  // namespace detail

namespace {

using namespace detail;

// A value inside a double-quoted script word: the quotes closed, the value single-quoted, reopened.
std::string in_double_quotes(std::string_view value) { return "\"" + ssh::shell_quote(value) + "\""; }

// --- Listing scripts. ---
// Each lists the newest entries once and asks what the readers need of all their files at once
// (batched_reads.h); parse_listing rebuilds the per-file sections from the blocks.

std::string gemini_listing(const std::string& project) {
    // A missing chats folder ends the script with exit code 0 and no output, which reads as "no
    // sessions" and not as an error. The folder is named by the project's hash, so the listing
    // holds this project's chats and the parser needs no path check.
    return fmt::format("D=\"{}/tmp/{}/chats\"; [ -d \"$D\" ] || exit 0; {}{}{}", core::kGeminiTool.remote_home,
                       providers::gemini::project_hash(project), batch_list("\"$D\" -maxdepth 1 -type f -name '*.json'", "-t", 12, "", false),
                       batch_block("SID"), kSessionIdMatch);
}

// Only the folder name is quoted literally; the root stays in double quotes, where the shell still
// expands it. For the folder "a b" the word becomes "root/"'a b'"". With first_line false only
// names and times are listed, which is all codebuddy_session uses.
std::string file_listing(std::string_view root, const std::string& folder, bool first_line) {
    // The extra /dev/null gives head at least two files. With a single one it would leave out the
    // "==> name <==" header by which the lines are assigned to their file.
    return fmt::format("D=\"{}/{}\"; [ -d \"$D\" ] || exit 0; {}{}", root, in_double_quotes(folder),
                       batch_list("\"$D\" -maxdepth 1 -type f -name '*.jsonl'", "-t", 12, "", false),
                       first_line ? batch_block("HEAD") + "head -n 1 \"$@\" /dev/null 2>/dev/null" : std::string());
}

// Joins a listed session folder to its file. grok_listing and listing_sections must use the same
// suffix, or the blocks can't be matched to their entries.
constexpr std::string_view kSummary = "/summary.json";

// The pattern '' matches every line and -H puts the file name before each, so one grep returns all
// summaries and each line can still be traced to its file. Sessions of all projects are listed
// here; grok_session filters them by working folder.
std::string grok_listing() {
    return fmt::format("R=\"{}/sessions\"; [ -d \"$R\" ] || exit 0; {}{}grep -H '' \"$@\" 2>/dev/null", core::kGrokTool.remote_home,
                       batch_list("\"$R\" -mindepth 2 -maxdepth 2 -type d", "-dt", 12, kSummary, true), batch_block("BODY"));
}

// The workspace URL is looked for in each conversation database's bytes, all databases in one grep.
std::string antigravity_listing() {
    return fmt::format(
        "R=\"{}\"; [ -d \"$R/brain\" ] || exit 0; {}{}grep -c -H 'USER_INPUT\\|PLANNER_RESPONSE' \"$@\" 2>/dev/null; {}W=; for t in "
        "\"$@\"; do d=${{t%{}}}; W=\"$W$R/conversations/${{d##*/}}.db\n\"; done; set -f; IFS='\n'; grep -a -o -m 1 -H "
        "'file:///[A-Za-z0-9_%./~-]*' $W 2>/dev/null; unset IFS; set +f; {}head -c 8192 \"$@\" /dev/null 2>/dev/null",
        kAgRoot, batch_list("\"$R/brain\" -mindepth 1 -maxdepth 1 -type d", "-dt", 12, kAgTranscript, true), batch_block("COUNT"),
        batch_block("WS"), kAgTranscript, batch_block("HEAD"));
}

// The search goes through the whole sessions tree, whatever the project, and codex_session sorts
// out the rows by working folder. The first line of each rollout is enough, since that parser
// looks for the session_meta record there.
std::string codex_listing() {
    return fmt::format("D=\"{}/sessions\"; [ -d \"$D\" ] || exit 0; {}{}head -n 1 \"$@\" /dev/null 2>/dev/null", core::kCodexTool.remote_home,
                       batch_list("\"$D\" -type f -name 'rollout-*.jsonl'", "-t", 5, "", false), batch_block("HEAD"));
}

// A listing's blocks as the sections of a per-file loop; none without the list block.
std::optional<std::string> listing_sections(std::string_view provider_id, std::string_view output) {
    // Puts the batched blocks into the form the section parsers read: key lines, a separator, then
    // the body. An unknown provider and an output without the list block give none, and
    // parse_listing then reads the output as it stands.
    const auto& p = provider_id;
    const bool ag = p == core::kAntigravity, grok = p == core::kGrok;
    // The blocks are used by position below, so the names must stand in the order of the indices:
    // for Antigravity 0 is COUNT, 1 is WS and 2 is HEAD. CodeBuddy passes the check with an empty
    // list because its script prints no block.
    std::vector<std::string_view> names;
    if (p == core::kGemini) names = {"SID"};
    else if (p == core::kPi || p == core::kCodex) names = {"HEAD"};
    else if (grok) names = {"BODY"};
    else if (ag) names = {"COUNT", "WS", "HEAD"};
    else if (p != core::kCodeBuddy) return std::nullopt;
    // For Antigravity and Grok the listed entry is a folder and the file read lies below it, hence
    // the suffix. For the others the entry is the file itself.
    auto batch = read_batch(output, ag ? kAgTranscript : grok ? kSummary : "", names);
    if (!batch) return std::nullopt;
    const auto& entries = batch->entries;
    auto mtime = [&](std::size_t i) { return std::to_string(entries[i].mtime); };
    std::string out;
    if (p == core::kGemini) {
        // A chat file can name its session id many times, and only the first match is passed on. A
        // file without a match gets an empty body, so its row still appears under the file name.
        const auto sids = lines_by_file(batch->blocks[0], entries);
        for (std::size_t i = 0; i < entries.size(); ++i)
            out += section_text("===GMSESS===", {{"FILE", entries[i].file}, {"MTIME", mtime(i)}}, "---BODY---",
                                sids[i].empty() ? std::string() : std::string(sids[i].front()) + "\n");
    } else if (p == core::kCodeBuddy || p == core::kPi) {
        // CodeBuddy has no block to read, so it gets a list of empty views of the same length,
        // which keeps first[i] valid for both tools.
        const auto first = p == core::kPi ? head_by_file(batch->blocks[0], entries) : std::vector<std::string_view>(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            out += section_text(p == core::kPi ? "===PISESS===" : "===CBSESS===", {{"FILE", entries[i].file}, {"MTIME", mtime(i)}},
                                "---BODY---", p == core::kPi ? std::string(first[i]) + "\n" : std::string());
    } else if (p == core::kCodex) {
        const auto first = head_by_file(batch->blocks[0], entries);
        for (std::size_t i = 0; i < entries.size(); ++i)
            out += section_text("===CXSESS===", {{"PATH", entries[i].file}, {"MTIME", mtime(i)}}, "---META---", first[i]);
    } else if (grok) {
        // A summary.json can span many lines, and grep printed each with its file name. They are
        // joined again here because the parser needs the document in one piece.
        const auto lines = lines_by_file(batch->blocks[0], entries);
        for (std::size_t i = 0; i < entries.size(); ++i)
            out += section_text("===GKSESS===", {{"DIR", entries[i].entry}, {"MTIME", mtime(i)}}, "---SUMMARY---",
                                joined_head(lines[i], std::string::npos) + "\n");
    } else {
        const auto counts = lines_by_file(batch->blocks[0], entries);
        // The lines of the WS block carry database paths and not transcript paths, so the entries
        // are listed again under the names the script built: "R/brain/abc" becomes
        // "R/conversations/abc.db". The order stays the same, so urls[i] still belongs to
        // entries[i].
        std::vector<BatchEntry> dbs;
        for (const auto& e : entries) {
            const auto id = e.entry.substr(e.entry.rfind('/') + 1);
            const auto brain = e.entry.substr(0, e.entry.rfind('/'));
            dbs.push_back({e.entry, brain.substr(0, brain.rfind('/')) + "/conversations/" + id + ".db", 0});
        }
        const auto urls = lines_by_file(batch->blocks[1], dbs);
        const auto heads = head_by_file(batch->blocks[2], entries);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& dir = entries[i].entry;
            // This section has two separators, ---WS--- and ---HEAD---, with the URL between them.
            // A missing count or URL is left empty: the count then reads as 0, and
            // antigravity_session decides about the URL.
            out += section_text("===AGSESS===",
                                {{"ID", dir.substr(dir.rfind('/') + 1)},
                                 {"MTIME", mtime(i)},
                                 {"COUNT", counts[i].empty() ? std::string() : std::string(counts[i].front())}},
                                "---WS---",
                                (urls[i].empty() ? std::string() : std::string(urls[i].front()) + "\n") + "---HEAD---\n" +
                                    std::string(heads[i]) + "\n");
        }
    }
    return out;
}

// --- Listing parsers. ---

std::optional<CliSession> gemini_session(const Section& s, const std::string& project) {
    auto file = key(s, "FILE");
    if (file.empty()) return std::nullopt;
    // The id written in the file wins, and the file name stands in only when no sessionId was
    // found or its value is empty.
    auto id = quoted_value(core::trim(s.body)).value_or(file_stem(file));
    if (id.empty()) return std::nullopt;
    auto row = base_session(id, core::kGemini, project, format_epoch_secs(parse_i64(key(s, "MTIME"))));
    row.file_path = file;
    return row;
}

// There is no check against the project because the listing looked only into the folder made from
// its path. The title stays unset, as the listing reads no file content for this tool.
std::optional<CliSession> codebuddy_session(const Section& s, const std::string& project) {
    auto file = key(s, "FILE");
    auto id = file_stem(file);
    if (file.empty() || id.empty()) return std::nullopt;
    auto row = base_session(id, core::kCodeBuddy, project, format_epoch_secs(parse_i64(key(s, "MTIME"))));
    row.file_path = file;
    return row;
}

std::optional<CliSession> pi_session(const Section& s, const std::string& project) {
    auto file = key(s, "FILE");
    auto id = file_stem(file);
    if (file.empty() || id.empty()) return std::nullopt;
    auto summary = providers::pi::session_summary_of_text(s.body);
    // A session that names another working folder is dropped, while one that names none is kept on
    // the strength of the folder it was found in. Only trailing slashes are ignored; the case of
    // letters counts.
    if (summary.cwd && core::trim_trailing_slashes(*summary.cwd) != core::trim_trailing_slashes(project)) return std::nullopt;
    auto mtime = format_epoch_secs(parse_i64(key(s, "MTIME")));
    auto row = base_session(id, core::kPi, project, mtime);
    // The start time from the session replaces the creation time only; the update time remains the
    // file's modification time.
    if (summary.started_at) row.created_at = *summary.started_at;
    row.title = summary.title;
    row.message_count = summary.message_count;
    row.file_path = file;
    return row;
}

std::optional<CliSession> grok_session(const Section& s, const std::string& project) {
    auto dir = key(s, "DIR");
    if (dir.empty()) return std::nullopt;
    auto summary = core::parse_json(core::trim(s.body));
    // A summary that is missing, cut or not JSON drops the row, because without it the session
    // can't be tied to a project.
    if (summary.is_discarded() || summary.is_null()) return std::nullopt;
    auto cwd = providers::grok::grok_working_dir(summary);
    if (!cwd || grok_path_key(*cwd) != grok_path_key(project)) return std::nullopt;
    auto id = providers::grok::read_grok_session_id(summary, std::filesystem::path(dir));
    if (id.empty()) return std::nullopt;
    auto mtime = format_epoch_secs(parse_i64(key(s, "MTIME")));
    auto row = base_session(id, core::kGrok, project, mtime);
    // Each time is looked up under both spellings of its key. Where neither gives a time, the
    // folder's modification time from base_session stays.
    if (auto t = providers::grok::time_from_keys(summary, {"created_at", "createdAt"}); !t.empty()) row.created_at = t;
    if (auto t = providers::grok::time_from_keys(summary, {"updated_at", "updatedAt"}); !t.empty()) row.updated_at = t;
    // The listing does not fetch the session's messages, so there is no first prompt to fall back
    // on. grok_title, which has them, passes a reader here.
    row.title = providers::grok::grok_title_of(summary, nullptr);
    row.file_path = dir;
    return row;
}

// Takes the raw section and not a parsed one because it has a second separator: parse_section
// splits at ---WS---, and the rest is split at ---HEAD--- here. A section lacking either gives no
// row.
std::optional<CliSession> antigravity_session(std::string_view section, const std::string& project) {
    auto head = parse_section(section, "---WS---");
    if (!head) return std::nullopt;
    auto ws_at = head->body.find("---HEAD---");
    if (ws_at == std::string_view::npos) return std::nullopt;
    auto id = key(*head, "ID");
    if (id.empty()) return std::nullopt;
    // The workspace URL is the only link to a project, so a session without a usable one is
    // dropped and not shown under every project.
    auto path = providers::antigravity::file_url_to_path(core::trim(head->body.substr(0, ws_at)));
    if (!path || path_compare_key(*path) != path_compare_key(project)) return std::nullopt;
    // 10 is the length of "---HEAD---". The text behind it is the start of the transcript, which
    // is enough for the creation time and the title, while the message count comes from the
    // separate COUNT value.
    auto entries = ag_entries(head->body.substr(ws_at + 10));
    auto row = base_session(id, core::kAntigravity, project, format_epoch_secs(parse_i64(key(*head, "MTIME"))));
    if (!entries.empty() && !entries.front().created_at.empty()) row.created_at = entries.front().created_at;
    row.title = ag_title(entries);
    auto count = parse_i64(key(*head, "COUNT"));
    // The count is checked in 64 bits before it is narrowed. Without that, 4294967297 would turn
    // into 1; now a value outside the range of the field becomes 0.
    row.message_count = count > 0 && count <= UINT32_MAX ? static_cast<std::uint32_t>(count) : 0;
    return row;
}

std::optional<CliSession> codex_session(const Section& s, const std::string& project) {
    auto path = key(s, "PATH");
    if (path.empty()) return std::nullopt;
    // Lines before the first session_meta record are skipped, and that record alone decides: the
    // loop ends there with a row or with none.
    for (auto line : providers::split_lines(s.body)) {
        auto record = providers::parse_json_line(core::trim(line));
        if (!providers::type_is(record, "session_meta")) continue;
        const auto& payload = providers::member_at(record, {"payload"});
        const auto* cwd = providers::string_member(payload, "cwd");
        // Only the direction of the slashes is evened out, so "C:\w" equals "C:/w", but a trailing
        // slash or another letter case makes the folders differ. A record without a working folder
        // is dropped too.
        if (!cwd || cwd->empty() || core::replace_all(*cwd, "\\", "/") != core::replace_all(project, "\\", "/"))
            return std::nullopt;
        const auto* id = providers::string_member(payload, "id");
        // A record without an id falls back to the one contained in the rollout's file name.
        std::string sid = id && !id->empty() ? *id : providers::codex::rollout_session_id(file_stem(path));
        if (sid.empty()) return std::nullopt;
        auto row = base_session(sid, core::kCodex, project, format_epoch_secs(parse_i64(key(s, "MTIME"))));
        // A timestamp that can't be parsed comes back empty, and the file's modification time then
        // remains as the creation time.
        if (const auto* ts = providers::string_member(payload, "timestamp"))
            if (auto local = rfc3339_local(*ts); !local.empty()) row.created_at = local;
        row.file_path = path;
        return row;
    }
    return std::nullopt;
}

// Joins two lists: the index tells which project a session belongs to, and the wire files tell
// when it was last written. 13 and 15 are the lengths of the two markers. If the first marker is
// missing, as when the host has no index, both parts are empty and so is the result.
std::vector<CliSession> kimi_sessions(std::string_view output, const std::string& project) {
    std::vector<CliSession> out;
    auto idx = output.find("===KIMIIDX===");
    std::string_view rest = idx == std::string_view::npos ? std::string_view() : output.substr(idx + 13);
    auto mt = rest.find("===KIMIMTIME===");
    std::string_view index = mt == std::string_view::npos ? rest : rest.substr(0, mt);
    std::string_view times = mt == std::string_view::npos ? std::string_view() : rest.substr(mt + 15);
    const auto mtimes = kimi_wire_mtimes(times);
    const auto wanted = providers::normalize_project_path(project);
    for (auto line : providers::split_lines(index)) {
        auto entry = providers::kimi_code::kimi_index_entry(line);
        if (!entry || entry->work_dir.empty() || providers::normalize_project_path(entry->work_dir) != wanted) continue;
        auto it = mtimes.find(entry->id);
        // An index entry without a time is left out. Its wire file is gone, or it is not among the
        // newest ones the script listed.
        if (it == mtimes.end()) continue;
        auto row = base_session(entry->id, core::kKimiCode, project, format_epoch_secs(it->second));
        row.file_path = entry->session_dir.string();
        out.push_back(std::move(row));
    }
    // The times are texts of the form year-month-day hour:minute:second with fixed widths, so
    // comparing them as text orders them by time, newest first. Sessions with the same second keep
    // the order of the index.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
    return out;
}

// The first word of a line counts as an id if it starts with "ses_" and has something after it.
// Headings, rules and the bare "ses_" fall through, so the table's other columns don't matter.
std::vector<std::string> opencode_session_ids(std::string_view output) {
    std::vector<std::string> ids;
    for (auto line : providers::split_lines(output)) {
        auto t = core::trim(line);
        auto word = std::string_view(t).substr(0, t.find_first_of(" \t"));
        if (word.starts_with("ses_") && word.size() > 4) ids.emplace_back(word);
    }
    return ids;
}

// Works in two steps: "session list" gives the ids, then one shell loop exports them, so the
// details of all rows cost a single further command on the host.
Result<std::vector<CliSession>> opencode_sessions(const SessionHost& host, const std::string& project) {
    auto listed = TRY(run_remote_script(host.pool, host.host_id, project, "opencode", "session list", host.limit));
    auto ids = opencode_session_ids(listed.stdout_text);
    // Each id costs a full run of opencode on the host, so only the first three that the tool
    // lists are exported.
    if (ids.size() > 3) ids.resize(3);
    if (ids.empty()) return std::vector<CliSession>{};
    std::string words;
    for (const auto& id : ids) words += (words.empty() ? "" : " ") + ssh::shell_quote(id);
    auto env = host.pool.cached_env(host.host_id);
    std::string program = "opencode";
    std::string line;
    // The cached environment is optional. Without it, or without a detected path, the plain name
    // is left to the shell's PATH. The export of PATH is joined with && and so applies to the
    // whole loop.
    if (env) {
        if (auto it = env->detected_paths.find("opencode"); it != env->detected_paths.end() && !it->second.empty()) program = it->second;
        if (!env->resolved_path.empty()) line = fmt::format("export PATH={} && ", ssh::shell_quote(env->resolved_path));
    }
    // sed prints up to the line that holds "messages" and quits there, so the conversation itself
    // is not sent over. What arrives is an object cut off after its info part, with a trailing
    // comma and no closing brace, which parse_json_object_lenient completes.
    line += fmt::format("for __id in {}; do echo '===OCSESS==='; {} export \"$__id\" 2>/dev/null | sed -n '/\"messages\"/q;p'; done",
                        words, ssh::shell_quote(program));
    ssh::ExecLimits limits;
    limits.timeout = host.limit;
    auto out = ssh::exec_in_dir(host.pool, host.host_id, project, line, limits);
    if (!out && out.error().starts_with(ssh::kExecTimedOut)) return std::unexpected(AppError::custom(core::say("remote.export_timed_out", "远端批量 export 超时")));
    // The text needs a name of its own because split_sections returns views into it, and they are
    // used throughout the loop below.
    const auto exported = TRY(core::as_result(std::move(out))).stdout_text;
    std::vector<CliSession> rows;
    for (auto piece : split_sections(exported, "===OCSESS===")) {
        if (core::is_blank(piece)) continue;
        auto doc = parse_json_object_lenient(piece);
        // An export that failed leaves a section without usable JSON. It is skipped, and the other
        // sessions are still listed.
        if (!doc) continue;
        const auto& info = providers::member_at(*doc, {"info"});
        const auto* id = providers::string_member(info, "id");
        if (!id) continue;
        const auto* dir = providers::string_member(info, "directory");
        // A missing creation time counts as 0 and shows as the start of the epoch, and a missing
        // update time takes over the creation time. Both are in milliseconds, unlike the file
        // times of the other tools.
        const auto created = providers::i64_value(providers::member_at(info, {"time", "created"})).value_or(0);
        const auto updated = providers::i64_value(providers::member_at(info, {"time", "updated"})).value_or(created);
        // The project path comes from the export itself and not from the request, and it is empty
        // when the export names no directory.
        CliSession row = base_session(*id, core::kOpenCode, dir ? *dir : std::string(), format_epoch_ms(created));
        row.updated_at = format_epoch_ms(updated);
        if (const auto* title = providers::string_member(info, "title"); title && !title->empty()) row.title = *title;
        rows.push_back(std::move(row));
    }
    return rows;
}

// --- Titles. ---

std::optional<std::string> opencode_title(std::string_view output) {
    // Searches the messages in order for the first user text and falls back to the stored title
    // only when none is found. The whole export is read here, messages included, unlike in the
    // listing.
    auto doc = parse_json_object_lenient(output);
    if (!doc) return std::nullopt;
    const auto& messages = providers::member_at(*doc, {"messages"});
    if (messages.is_array()) {
        for (const auto& m : messages) {
            const auto* role = providers::string_member(providers::member_at(m, {"info"}), "role");
            if (!role || *role != "user") continue;
            const auto& parts = providers::member_at(m, {"parts"});
            if (!parts.is_array()) continue;
            for (const auto& p : parts) {
                const auto* type = providers::string_member(p, "type");
                const auto* text = providers::string_member(p, "text");
                if (!type || *type != "text" || !text) continue;
                // Only the first line of each text part is looked at. A part that begins with a
                // blank line is passed over, and the search goes on with the next part or message.
                auto first = core::trim(std::string_view(*text).substr(0, text->find('\n')));
                if (!first.empty()) return providers::truncate_title(first);
            }
        }
    }
    const auto* title = providers::string_member(providers::member_at(*doc, {"info"}), "title");
    if (title && !title->empty()) return *title;
    return std::nullopt;
}

std::optional<std::string> grok_title(std::string_view output) {
    // 13 and 15 are the lengths of ---SUMMARY--- and ---FIRSTUSER---. Without the first marker the
    // summary is empty and fails to parse, which gives no title.
    auto at = output.find("---SUMMARY---");
    std::string_view rest = at == std::string_view::npos ? std::string_view() : output.substr(at + 13);
    auto split = rest.find("---FIRSTUSER---");
    auto summary = core::parse_json(core::trim(split == std::string_view::npos ? rest : rest.substr(0, split)));
    if (summary.is_discarded() || summary.is_null()) return std::nullopt;
    std::string_view first = split == std::string_view::npos ? std::string_view() : rest.substr(split + 15);
    // The first prompt is handed over as a function, so it is parsed only if grok_title_of asks
    // for it. The function refers to views into the output, which stay valid for the length of
    // this call.
    return providers::grok::grok_title_of(summary, [&] { return providers::grok::grok_first_prompt(first); });
}

std::optional<std::string> kimi_title(std::string_view output) {
    for (auto raw : providers::split_lines(output)) {
        auto line = core::trim(raw);
        if (line.empty()) continue;
        // Large records of these two kinds are dropped by a plain text search, which spares
        // parsing them as JSON. A long prompt that merely quotes such a name is not lost: quotes
        // inside a JSON string are escaped, so the closing quote searched for does not follow the
        // name directly. Short records are parsed and sorted out by their type.
        if (line.size() > 4096 && (line.find("\"llm.tools_snapshot\"") != std::string::npos ||
                                   line.find("\"profile.bind\"") != std::string::npos))
            continue;
        auto record = core::parse_json(line);
        if (!providers::type_is(record, "turn.prompt")) continue;
        auto first = providers::first_nonblank_line(providers::kimi_code::kimi_content_text(providers::member_at(record, {"input"})));
        if (first) return providers::truncate_title(*first);
    }
    return std::nullopt;
}

// The first Gemini chat file that names the (checked) id; find and grep -l rather than GNU grep's
// --include, which busybox lacks.
std::string gemini_chat_with(const std::string& id) {
    // The id is searched for together with its double quotes, so that it must be a whole JSON
    // string: looking for "ab1" does not find "ab12". The option -F keeps grep from reading it as
    // a pattern.
    return fmt::format("find \"{}/tmp\" -type f -name '*.json' -exec grep -l -F '\"{}\"' {{}} + 2>/dev/null | "
                       "head -n 1", core::kGeminiTool.remote_home,
                       id);
}

std::string invalid_id(const std::string& id) { return core::say("remote.bad_session_id", "非法的会话 ID: {id}", {id}); }

// The script's output, or none when it reported the session missing (exit 3).
Result<std::optional<std::string>> found_output(Result<ssh::ExecOutput> run) {
    // Exit code 3 is the one the title scripts use for "not found". Other non-zero codes are not
    // errors here, since a script that ends in a grep without a match also returns one; the text
    // is then simply empty.
    auto out = TRY(std::move(run));
    if (out.exit_code == 3) return std::optional<std::string>();
    return std::optional<std::string>(std::move(out.stdout_text));
}

}  // namespace

// Ids are put into shell text and find patterns without further quoting, so quotes, spaces,
// slashes, dots and wildcards must not occur. An empty id is refused because in a pattern like
// '*{}*.jsonl' it would match every file. The ranges are written out so that the result does not
// depend on the locale.
bool is_safe_session_id(std::string_view id) {
    return !id.empty() && std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Skips whatever a tool prints before the first brace, then tries the text as it is, and after
// that once more with one closing brace added.
std::optional<json> parse_json_object_lenient(std::string_view text) {
    auto brace = text.find('{');
    if (brace == std::string_view::npos) return std::nullopt;
    std::string body(text.substr(brace));
    auto whole = core::parse_json(body);
    if (!whole.is_discarded()) return whole;
    std::string closed = core::trim(body);
    // Repairs an object cut between two top-level members: {"info":{"id":"a"}, loses its comma and
    // gains a brace. A text cut deeper inside lacks more than one brace and still gives none.
    if (closed.ends_with(',')) closed.pop_back();
    auto repaired = core::parse_json(closed + "}");
    if (repaired.is_discarded()) return std::nullopt;
    return repaired;
}

// The times of the listed rows pass through this one format, which keeps them comparable as text.
// A value of 0 gives the start of the epoch and not an empty text.
std::string format_epoch_secs(std::int64_t seconds) {
    return core::local_time_text(static_cast<std::time_t>(seconds), "%Y-%m-%d %H:%M:%S");
}

std::string format_epoch_ms(std::int64_t millis) { return format_epoch_secs(millis / 1000); }

// N markers give N + 1 pieces, the first being whatever stood before the first marker: "x==a==b"
// split at "==" gives "x", "a" and "b". The result is never empty, so callers must expect a blank
// first piece. The pieces are views, and the output must outlive them.
std::vector<std::string_view> split_sections(std::string_view output, std::string_view marker) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    for (auto next = output.find(marker); next != std::string_view::npos; next = output.find(marker, at)) {
        out.push_back(output.substr(at, next - at));
        at = next + marker.size();
    }
    out.push_back(output.substr(at));
    return out;
}

std::optional<Section> parse_section(std::string_view section, std::string_view separator) {
    if (core::is_blank(section)) return std::nullopt;
    auto sep = section.find(separator);
    if (sep == std::string_view::npos) return std::nullopt;
    Section s;
    for (auto line : ssh::marker_lines(section.substr(0, sep))) {
        // Only the first colon splits, so a value may contain more of them: "FILE: C:/x" gives
        // FILE and "C:/x". Lines without a colon are ignored, and of a repeated key the last value
        // stays.
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        s.keys[core::trim(line.substr(0, colon))] = core::trim(line.substr(colon + 1));
    }
    // The body begins after the first separator, so a separator that occurs again inside it stays
    // part of the text. Only line breaks at its start are removed, and it remains a view into the
    // section.
    s.body = section.substr(sep + separator.size());
    while (s.body.starts_with('\r') || s.body.starts_with('\n')) s.body.remove_prefix(1);
    return s;
}

std::vector<CliSession> parse_listing(std::string_view provider_id, std::string_view output, const std::string& project) {
    std::vector<CliSession> out;
    // The rebuilt text must live until the function ends, because output is pointed at it in the
    // next step and the sections are views into it. Kimi's output is never rebuilt, since its two
    // lists are joined as they are.
    const auto rebuilt = listing_sections(provider_id, output);
    if (rebuilt) output = *rebuilt;
    if (provider_id == core::kKimiCode) return kimi_sessions(output, project);
    // Ties each provider to its marker, separator and parser. The marker and separator must be the
    // same as those listing_sections writes, otherwise no section is found and the list comes back
    // empty without an error.
    struct Kind {
        std::string_view id, marker, separator;
        std::optional<CliSession> (*parse)(const Section&, const std::string&);
    };
    static const Kind kinds[] = {
        {core::kGemini, "===GMSESS===", "---BODY---", gemini_session},
        {core::kCodeBuddy, "===CBSESS===", "---BODY---", codebuddy_session},
        {core::kPi, "===PISESS===", "---BODY---", pi_session},
        {core::kGrok, "===GKSESS===", "---SUMMARY---", grok_session},
        {core::kCodex, "===CXSESS===", "---META---", codex_session},
    };
    // Antigravity is kept out of the table because its parser needs the uncut section with both
    // separators.
    if (provider_id == core::kAntigravity) {
        for (auto piece : split_sections(output, "===AGSESS==="))
            if (auto row = antigravity_session(piece, project)) out.push_back(std::move(*row));
        return out;
    }
    for (const auto& kind : kinds) {
        if (kind.id != provider_id) continue;
        for (auto piece : split_sections(output, kind.marker))
            if (auto section = parse_section(piece, kind.separator))
                if (auto row = kind.parse(*section, project)) out.push_back(std::move(*row));
    }
    return out;
}

// Runs the provider's script and parses its output. A provider without a branch here, Claude Code
// among them, gets an empty list and not an error. A time-out or a failed connection is returned
// as an error, so it can't be mistaken for a project without sessions.
Result<std::vector<CliSession>> remote_sessions(const SessionHost& host, const std::string& provider_id,
                                                const std::string& project_path) {
    // Result has to start with some value. Each path below either assigns a real one or returns
    // before this one is read.
    Result<ssh::ExecOutput> run = std::unexpected(AppError::custom(std::string()));
    if (provider_id == core::kOpenCode) return opencode_sessions(host, project_path);
    if (provider_id == core::kCodex) run = run_limited(host, codex_listing(), core::say("remote.codex_scan_timed_out", "远端扫描 Codex rollout 超时"));
    else if (provider_id == core::kGrok) run = run_limited(host, grok_listing(), core::say("remote.grok_scan_timed_out", "远端扫描 Grok 会话超时"));
    else if (provider_id == core::kKimiCode) run = run_limited(host, kimi_index_script(262144, 48), core::say("remote.kimi_index_timed_out", "远端读取 Kimi 索引超时"));
    else if (provider_id == core::kCodeBuddy)
        run = run_labelled(host,
                           file_listing(fmt::format("{}/projects", core::kCodeBuddyTool.remote_home),
                                        providers::codebuddy::project_folder_name(project_path), false),
                           core::say("remote.step.scan_codebuddy", "扫描 CodeBuddy 会话"));
    else if (provider_id == core::kPi)
        run = run_labelled(host,
                           file_listing(fmt::format("{}/sessions", core::kPiTool.remote_home),
                                        providers::pi::project_folder_name(project_path), true),
                           core::say("remote.step.scan_pi", "扫描 Pi 会话"));
    else if (provider_id == core::kGemini) run = run_labelled(host, gemini_listing(project_path), core::say("remote.step.scan_gemini", "扫描 Gemini 会话"));
    else if (provider_id == core::kAntigravity) run = run_labelled(host, antigravity_listing(), core::say("remote.step.scan_antigravity", "扫描 Antigravity 会话"));
    else return std::vector<CliSession>{};
    // The exit code is deliberately not looked at: the listings end in commands such as grep,
    // which return 1 when nothing matches, and that is a normal result here.
    const auto output = TRY(std::move(run)).stdout_text;
    return parse_listing(provider_id, output, project_path);
}

// An empty result means that the session or its title was not found; an error means that the host
// could not be asked or that the id was refused. Most branches read only a limited part of the
// file, as the title stands near its start.
Result<std::optional<std::string>> remote_session_title(const SessionHost& host, const std::string& provider_id,
                                                        const std::string& id, const std::string& project_path) {
    using Title = std::optional<std::string>;
    const auto& p = provider_id;
    if (p == core::kOpenCode) {
        // The id is quoted as one shell word here and so needs no character check.
        auto out = TRY(run_remote_script(host.pool, host.host_id, project_path, "opencode", "export " + ssh::shell_quote(id),
                                         host.limit));
        return opencode_title(out.stdout_text);
    }
    // An empty provider id stands for Claude Code, here and in remote_session_exists.
    if (p == core::kClaudeCode || p.empty())
        return core::as_result(transcripts::claude_sessions::remote_claude_session_title(host.pool, host.host_id, id));
    if (p == core::kAntigravity) {
        // An id with other characters gives no title here, whereas the tools below answer it with
        // an error.
        if (!is_safe_session_id(id)) return Title();
        auto out = TRY(run_labelled(
            host, fmt::format("head -c 8192 \"{}/brain/{}/.system_generated/logs/transcript.jsonl\" 2>/dev/null", kAgRoot, id),
            core::say("remote.step.read_antigravity", "读取 Antigravity 会话")));
        return ag_title(ag_entries(out.stdout_text));
    }
    static const std::set<std::string_view> validated = {core::kCodex,     core::kGrok, core::kKimiCode,
                                                         core::kCodeBuddy, core::kPi,   core::kGemini};
    // The provider is checked before the id, so an unknown provider gives no title whatever its id
    // looks like.
    if (!validated.contains(p)) return Title();
    if (!is_safe_session_id(id)) return std::unexpected(AppError::custom(invalid_id(id)));
    if (p == core::kCodex) {
        // The first grep keeps only records that can hold a user's text, and the second drops
        // those whose text starts with instructions or context that were inserted automatically.
        // Six lines and 262144 bytes then bound what is sent over. The find pattern has wildcards
        // on both sides because the id is only a part of the rollout's file name.
        auto out = TRY(found_output(run_limited(
            host,
            fmt::format("f=$(find \"{}/sessions\" -type f -name '*{}*.jsonl' 2>/dev/null | head -n 1); "
                        "[ -n \"$f\" ] || exit 3; grep -E '\"type\": *\"(turn_context|user_message)\"|\"type\": "
                        "*\"response_item\".*\"role\": *\"user\"' \"$f\" 2>/dev/null | grep -v -E '\"text\": *\"(# "
                        "AGENTS\\.md|<environment_context>|<permissions|<collaboration_mode>|<user_instructions>|<recommended_plugins>|"
                        "<turn_aborted>|<user_shell_command>)' | head -n 6 | head -c 262144", core::kCodexTool.remote_home,
                        id),
            core::say("remote.codex_read_timed_out", "远端读取 Codex rollout 超时"))));
        return out ? codex_title(*out) : Title();
    }
    if (p == core::kGrok) {
        // The session folder bears the id as its name, two levels below the root, so the project
        // need not be known. The bare echo after cat ends a summary without a final newline, so
        // that the next marker starts on a line of its own.
        auto out = TRY(found_output(run_limited(
            host,
            fmt::format("R=\"{}/sessions\"; d=$(find \"$R\" -mindepth 2 -maxdepth 2 -type d -name '{}' 2>/dev/null | head -n "
                        "1); [ -n \"$d\" ] || exit 3; echo '---SUMMARY---'; cat \"$d/summary.json\" 2>/dev/null; echo; echo "
                        "'---FIRSTUSER---'; grep -m 1 -F 'user_message_chunk' \"$d/updates.jsonl\" 2>/dev/null | head -c 262144",
                        core::kGrokTool.remote_home, id),
            core::say("remote.grok_read_timed_out", "远端读取 Grok 会话超时"))));
        return out ? grok_title(*out) : Title();
    }
    if (p == core::kKimiCode) {
        // Only the main agent's wire file is read, and only its first line with "turn.prompt".
        // That text could also occur elsewhere in a record, so kimi_title checks the type again.
        auto out = TRY(found_output(run_limited(
            host,
            fmt::format("H=\"{}\"; d=$(find \"$H/sessions\" -mindepth 2 -maxdepth 2 -type d -name '{}' 2>/dev/null | "
                        "head -n 1); [ -n \"$d\" ] || exit 3; grep -m 1 -F '\"turn.prompt\"' \"$d/agents/main/wire.jsonl\" "
                        "2>/dev/null | head -c 262144",
                        core::kKimiCodeTool.remote_home, id),
            core::say("remote.kimi_read_timed_out", "远端读取 Kimi 会话超时"))));
        return out ? kimi_title(*out) : Title();
    }
    if (p == core::kCodeBuddy || p == core::kPi) {
        const bool cb = p == core::kCodeBuddy;
        // Both tools name the file after the id, one folder below the root, so one script serves
        // them with different roots. The first 65536 bytes are enough to look for a title.
        auto out = TRY(found_output(run_labelled(
            host,
            fmt::format("R=\"{}\"; f=$(find \"$R\" -maxdepth 2 -type f -name '{}.jsonl' 2>/dev/null | head -n 1); [ -n \"$f\" ] || "
                        "exit 3; head -c 65536 \"$f\"",
                        cb ? fmt::format("{}/projects", core::kCodeBuddyTool.remote_home) : fmt::format("{}/sessions", core::kPiTool.remote_home),
                        id),
            cb ? core::say("remote.step.read_codebuddy", "读取 CodeBuddy 会话") : core::say("remote.step.read_pi", "读取 Pi 会话"))));
        if (!out) return Title();
        return cb ? codebuddy_title(*out) : providers::pi::session_summary_of_text(*out).title;
    }
    // A chat file is one JSON document, not a list of lines. If it is longer than 2097152 bytes,
    // it arrives cut and no longer parses, and the result is then no title.
    auto out = TRY(found_output(run_labelled(
        host,
        fmt::format("f=$({}); [ -n \"$f\" ] || exit 3; head -c 2097152 \"$f\"", gemini_chat_with(id)),
        core::say("remote.step.read_gemini", "读取 Gemini 会话"))));
    if (!out) return Title();
    auto chat = core::parse_json(core::trim(*out));
    if (chat.is_discarded() || !chat.is_object()) return Title();
    return providers::gemini::first_user_message(chat);
}

Result<bool> remote_session_exists(const SessionHost& host, const std::string& provider_id, const std::string& id,
                                   const std::string& project_path) {
    const auto& p = provider_id;
    if (p == core::kOpenCode) {
        auto out = TRY(run_remote_script(host.pool, host.host_id, project_path, "opencode", "session list", host.limit));
        // The id must equal one of the printed ids exactly, so a shortened id is not found.
        const auto ids = opencode_session_ids(out.stdout_text);
        return std::ranges::find(ids, id) != ids.end();
    }
    if (p == core::kClaudeCode || p.empty()) {
        // The path is one quoted word ("$HOME" left to expand), so the id needs no check here.
        return core::as_result(ssh::remote_path_exists(
            host.pool, host.host_id,
            fmt::format("{}/{}/{}.jsonl", transcripts::claude_sessions::kRemoteProjects.text(),
                        transcripts::claude_sessions::encode_project_dir(project_path), id)));
    }
    static const std::set<std::string_view> known = {core::kCodex, core::kGrok,   core::kKimiCode,   core::kCodeBuddy,
                                                     core::kPi,    core::kGemini, core::kAntigravity};
    // An unknown provider or an id with other characters gives false and not an error, unlike in
    // remote_session_title: such a session can't be there under that name.
    if (!known.contains(p) || !is_safe_session_id(id)) return false;
    std::string script, timeout;
    std::string expect;  // empty: any output
    if (p == core::kCodex) {
        script = fmt::format("find \"{}/sessions\" -type f -name '*{}*.jsonl' 2>/dev/null | head -n 1", core::kCodexTool.remote_home, id);
        timeout = core::say("remote.codex_find_timed_out", "远端查找 Codex rollout 超时");
    } else if (p == core::kGrok) {
        script = fmt::format("find \"{}/sessions\" -mindepth 2 -maxdepth 2 -type d -name '{}' 2>/dev/null | head -n 1",
                             core::kGrokTool.remote_home, id);
        timeout = core::say("remote.grok_find_timed_out", "远端查找 Grok 会话超时");
    } else if (p == core::kKimiCode) {
        // Three conditions are joined with &&, so "yes" appears only if the folder was found and
        // holds the main agent's wire file. A folder without that file counts as no session.
        script = fmt::format("H=\"{}\"; d=$(find \"$H/sessions\" -mindepth 2 -maxdepth 2 -type d -name '{}' 2>/dev/null "
                             "| head -n 1); [ -n \"$d\" ] && [ -f \"$d/agents/main/wire.jsonl\" ] && echo yes",
                             core::kKimiCodeTool.remote_home, id);
        timeout = core::say("remote.kimi_find_timed_out", "远端查找 Kimi 会话超时");
        expect = "yes";
    } else if (p == core::kCodeBuddy) {
        script = fmt::format("find \"{}/projects\" -maxdepth 2 -type f -name '{}.jsonl' "
                             "2>/dev/null | head -n 1", core::kCodeBuddyTool.remote_home,
                             id);
        timeout = labelled_timeout(host, core::say("remote.step.find_codebuddy", "查找 CodeBuddy 会话"));
    } else if (p == core::kPi) {
        script = fmt::format("find \"{}/sessions\" -maxdepth 2 -type f -name '{}.jsonl' "
                             "2>/dev/null | head -n 1", core::kPiTool.remote_home,
                             id);
        timeout = labelled_timeout(host, core::say("remote.step.find_pi", "查找 Pi 会话"));
    } else if (p == core::kGemini) {
        script = gemini_chat_with(id);
        timeout = labelled_timeout(host, core::say("remote.step.find_gemini", "查找 Gemini 会话"));
    } else {
        script = fmt::format("[ -f \"{}/brain/{}/.system_generated/logs/transcript.jsonl\" ] && echo OK", kAgRoot, id);
        timeout = labelled_timeout(host, core::say("remote.step.find_antigravity", "查找 Antigravity 会话"));
        expect = "OK";
    }
    // A time-out or a failed connection is passed on as an error, so that a host out of reach is
    // not reported as a missing session.
    auto out = TRY(run_limited(host, script, timeout));
    auto text = core::trim(out.stdout_text);
    // The find scripts print a path when they succeed, so any text means found. The two scripts
    // that test a file print a fixed word, and the text must equal it.
    return expect.empty() ? !text.empty() : text == expect;
}

}  // namespace tarnlex::remote
