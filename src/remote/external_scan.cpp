/*
 * Finds the sessions that command-line agent tools left on a remote host and turns them into
 * CliSession rows. scan_external_sessions joins one shell script per tool into a single remote
 * command, split_by_tool cuts its output at fenced markers, and parse_scan reads each piece. For
 * tools scanned in batches, sections_of_batch first rebuilds one section per file, from which a
 * reader makes a row or nothing; Kimi and OpenCode output is read line by line. Each script and
 * its reader form a pair: block names, block order, file suffixes and field order have to change
 * together.
 */
#include "remote/external_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "core/agent_tools.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/codex/rollout_files.h"
#include "providers/gemini/chat_store.h"
#include "providers/grok/session_store.h"
#include "providers/json_lines.h"
#include "providers/kimi_code/session_store.h"
#include "providers/pi/session_store.h"
#include "remote/batched_reads.h"
#include "remote/session_scripts.h"
#include "ssh/quote.h"
#include "transcripts/remote_transcripts.h"

namespace tarnlex::remote {
namespace {

using namespace detail;
using providers::CliSession;

// Stands between a section's headers and its body; file_sections and its siblings write it and
// parse_section splits at it.
constexpr std::string_view kBody = "---BODY---";
// The scripts spell this word out in their echo commands instead of inserting the constant, so a
// change here has to be made in kSqliteOrPython and opencode_script as well.
constexpr std::string_view kNoSqlite = "__NO_SQLITE__";
// Upper bound of entries per tool for the batched listings and the OpenCode query; the Kimi script
// gets limits of its own.
constexpr int kListLength = 250;

// The label names a scan of this tool alone. The marker is what parse_scan splits sections at; it
// is empty for OpenCode, whose output is plain rows.
struct Tool {
    std::string_view id, label, marker;
};
// Scan order, time-out labels and section markers.
constexpr Tool kTools[] = {
    {core::kClaudeCode, "扫描 Claude 会话", "===CCSESS==="},
    {core::kCodex, "扫描 Codex rollout", "===CXSESS==="},
    {core::kGemini, "扫描 Gemini 会话", "===GMSESS==="},
    {core::kGrok, "扫描 Grok 会话", "===GKSESS==="},
    {core::kKimiCode, "读取 Kimi 索引", "===KIMIIDX==="},
    {core::kCodeBuddy, "扫描 CodeBuddy 会话", "===CBSESS==="},
    {core::kPi, "扫描 Pi 会话", "===PISESS==="},
    {core::kAntigravity, "扫描 Antigravity 会话", "===AGSESS==="},
    {core::kOpenCode, "查询 OpenCode 会话库", ""},
};

// Empty pieces are kept, so that field positions hold: "a//b" split at "/" gives "a", "" and "b",
// and an empty text gives one empty piece.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    for (std::size_t at = 0;;) {
        auto next = text.find(sep, at);
        out.emplace_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) return out;
        at = next + 1;
    }
}

// Null for an id that is not in kTools.
const Tool* tool_of(std::string_view id) {
    auto it = std::ranges::find(kTools, id, &Tool::id);
    return it == std::end(kTools) ? nullptr : &*it;
}

// Takes the database path and the query as arguments and prints each row as sqlite3 would for a
// one-column query. It is placed inside double quotes in the shell script, so it must hold no
// double quote, "$" or backquote.
constexpr std::string_view kPy =
    "import sqlite3,sys;c=sqlite3.connect(sys.argv[1]);[print(chr(31).join([str(x) for x in r])) for r in "
    "c.execute(sys.argv[2])]";

// -m 1 stops at a file's first matching line, and -o prints just the member. -H puts the path
// before it even when there is a single file; lines_by_file needs that path to assign the line.
constexpr std::string_view kCwdMatch = "grep -m 1 -o -H '\"cwd\":[[:space:]]*\"[^\"]*\"' \"$@\" 2>/dev/null; ";
// Exactly two levels down: <root>/<folder>/<name>.jsonl. The script using it has to set R first.
constexpr std::string_view kFilesFind = "\"$R\" -mindepth 2 -maxdepth 2 -type f -name '*.jsonl'";

// Each store's newest entries and what the readers need of their files, asked of all the files
// at once (see batched_reads.h); parse_scan turns the blocks into one section per file.
std::string claude_script() {
    // The body pattern allows blanks after the colon and keeps summary and user lines.
    // per_file_limit passes at most six of them per file, the last of which may run past 8192
    // bytes; excerpts cuts it later.
    return fmt::format("R=\"{}\"; [ -d \"$R\" ] || exit 0; {}{}{}{}{}", transcripts::claude_sessions::kRemoteProjects.text(),
                       batch_list(kFilesFind, "-t", kListLength, "", false),
                       batch_block("CWD"), kCwdMatch, batch_block("BODY"),
                       per_file_limit("grep -m 6 -H -E '\"type\":[[:space:]]*\"(summary|user)\"' \"$@\" 2>/dev/null", 6, 8192));
}

std::string codex_script() {
    // /dev/null makes head see at least two files, so it prints a header line even for a single
    // rollout, and the grep behind it lets those headers through along with the two members. In
    // the body the lines with injected texts are removed before per_file_limit counts, otherwise
    // they could use up the six lines and leave no real prompt for the title.
    return fmt::format(
        "D=\"{}/sessions\"; [ -d \"$D\" ] || exit 0; {}{}head -n 1 \"$@\" /dev/null 2>/dev/null | grep -o -E "
        "'^==> .* <==$|\"cwd\":[[:space:]]*\"[^\"]*\"|\"timestamp\":[[:space:]]*\"[^\"]*\"'; {}{}", core::kCodexTool.remote_home,
        batch_list("\"$D\" -type f -name 'rollout-*.jsonl'", "-t", kListLength, "", false), batch_block("HEAD"), batch_block("BODY"),
        per_file_limit("grep -H -E '\"type\": *\"(turn_context|user_message)\"|\"type\": *\"response_item\".*\"role\": *\"user\"' \"$@\" "
                       "2>/dev/null | grep -v -E '\"text\": *\"(# AGENTS\\.md|<environment_context>|<permissions|<collaboration_mode>|"
                       "<user_instructions>|<recommended_plugins>|<turn_aborted>|<user_shell_command>)'",
                       6, 8192));
}

std::string gemini_script() {
    // Three levels down with "chats" in the path: <root>/<folder>/chats/<name>.json.
    // gemini_session relies on this depth when it takes the folder from the path.
    return fmt::format("R=\"{}/tmp\"; [ -d \"$R\" ] || exit 0; {}{}{}", core::kGeminiTool.remote_home,
                       batch_list("\"$R\" -mindepth 3 -maxdepth 3 -type f -name '*.json' -path '*/chats/*'", "-t", kListLength, "", false),
                       batch_block("SID"), kSessionIdMatch);
}

std::string grok_script() {
    // The entries are directories, hence -d for ls, which would list their contents without it.
    // The suffix drops directories without a summary.json. Stat times are always asked for,
    // because find's time is the directory's and not that of the file. The empty pattern matches
    // every line, so the whole summary comes back with paths.
    return fmt::format("R=\"{}/sessions\"; [ -d \"$R\" ] || exit 0; {}{}grep -H '' \"$@\" 2>/dev/null", core::kGrokTool.remote_home,
                       batch_list("\"$R\" -mindepth 2 -maxdepth 2 -type d", "-dt", kListLength, "/summary.json", true), batch_block("BODY"));
}

std::string codebuddy_script() {
    // Two questions per file: the first "cwd" member anywhere in it, and its first 8192 bytes for
    // the title. The byte limit can end the excerpt in the middle of a line.
    return fmt::format("R=\"{}/projects\"; [ -d \"$R\" ] || exit 0; {}{}{}{}head -c 8192 \"$@\" "
                       "/dev/null 2>/dev/null", core::kCodeBuddyTool.remote_home,
                       batch_list(kFilesFind, "-t", kListLength, "", false), batch_block("CWD"), kCwdMatch, batch_block("HEAD"));
}

std::string pi_script() {
    // Only the first line of each file is fetched, so pi_session has to find the working directory
    // there or drop the file.
    return fmt::format("R=\"{}/sessions\"; [ -d \"$R\" ] || exit 0; {}{}head -n 1 \"$@\" /dev/null "
                       "2>/dev/null", core::kPiTool.remote_home,
                       batch_list(kFilesFind, "-t", kListLength, "", false), batch_block("HEAD"));
}

// Runs before the listing, so on a host with neither program the output is the bare word with no
// list block, and parse_scan can report it. M is read again by kAgWorkspaces to choose the
// program.
constexpr std::string_view kSqliteOrPython =
    "if command -v sqlite3 >/dev/null 2>&1; then M=sq; elif command -v python3 >/dev/null 2>&1; then M=py; else echo "
    "__NO_SQLITE__; exit 0; fi; ";

// Every conversation database's metadata blob in one sqlite3 run (each statement on a line of its
// own: the shell skips the rest of a line after an error) or one python3 run: "<id>\x1f<hex>"
// lines. q puts a value in an SQL literal with shell built-ins only.
constexpr std::string_view kAgWorkspaces =
    "q() { r=; s=$1; while :; do case $s in *\\'*) r=$r${s%%\\'*}\\'\\'; s=${s#*\\'};; *) r=$r$s; return;; esac; done; }; W=; for t in "
    "\"$@\"; do d=${t%/.system_generated/logs/transcript.jsonl}; id=${d##*/}; db=\"$R/conversations/$id.db\"; [ -f \"$db\" ] || "
    "continue; if [ \"$M\" = sq ]; then q \"$db\"; a=$r; q \"$id\"; W=\"${W}ATTACH '$a' AS w;\nSELECT '$r' || char(31) || hex(data) "
    "FROM w.trajectory_metadata_blob LIMIT 1;\nDETACH w;\n\"; else W=\"$W$db\n\"; fi; done; if [ -n \"$W\" ]; then if [ \"$M\" = sq ]; "
    "then printf '%s' \"$W\" | sqlite3 2>/dev/null; else printf '%s' \"$W\" | python3 -c \"import sqlite3,sys\nfor p in "
    "sys.stdin.read().split(chr(10)):\n if p:\n  try:\n   r=sqlite3.connect(p).execute('SELECT hex(data) FROM "
    "trajectory_metadata_blob LIMIT 1').fetchone()\n   if r: print(p.split(chr(47))[-1][:-3]+chr(31)+str(r[0]))\n  except Exception: "
    "pass\" 2>/dev/null; fi; fi; ";

std::string antigravity_script() {
    // Entries are directories again, with the transcript's path as suffix and its own stat time.
    // COUNT holds "<path>:<number of matching lines>", WS holds rows keyed by conversation id
    // instead of path, and HEAD the first 8192 bytes. kAgWorkspaces cuts the transcript path off
    // each parameter to get the id, so its literal and kAgTranscript have to name the same path.
    return fmt::format("R=\"{}\"; [ -d \"$R/brain\" ] || exit 0; {}{}{}grep -c -H 'USER_INPUT\\|PLANNER_RESPONSE' \"$@\" 2>/dev/null; "
                       "{}{}{}head -c 8192 \"$@\" /dev/null 2>/dev/null",
                       kAgRoot, kSqliteOrPython, batch_list("\"$R/brain\" -mindepth 1 -maxdepth 1 -type d", "-dt", kListLength, kAgTranscript, true),
                       batch_block("COUNT"), batch_block("WS"), kAgWorkspaces, batch_block("HEAD"));
}

std::string opencode_script() {
    // Six fields joined by character 31, in the order opencode_sessions reads them. Line breaks in
    // a title become blanks, since each row has to stay on one line. The query sits in shell
    // double quotes, which is why its own strings use single quotes only.
    return fmt::format(
        "DB=\"{}/opencode.db\"; [ -f \"$DB\" ] || exit 0; Q=\"SELECT s.id || char(31) "
        "|| replace(replace(coalesce(s.title,''),char(10),' '),char(13),' ') || char(31) || s.directory || char(31) || "
        "s.time_created || char(31) || s.time_updated || char(31) || (SELECT COUNT(*) FROM message m WHERE m.session_id = s.id) "
        "FROM session s WHERE s.time_archived IS NULL AND s.directory IS NOT NULL AND s.directory <> '' ORDER BY s.time_updated "
        "DESC LIMIT {}\"; if command -v sqlite3 >/dev/null 2>&1; then sqlite3 \"$DB\" \"$Q\"; elif command -v python3 >/dev/null "
        "2>&1; then python3 -c \"{}\" \"$DB\" \"$Q\"; else echo __NO_SQLITE__; fi", core::kOpenCodeTool.remote_home,
        kListLength, kPy);
}

// --- Reading the sections. ---

// A header holding one grep-matched JSON member ("cwd": "/p"): its string value.
std::string header_json_text(const Section& s, const std::string& name) {
    // The match is one bare member, so braces make it a document: "cwd": "/p" becomes {"cwd":
    // "/p"} and yields /p, with JSON escapes decoded. Text that does not parse that way falls back
    // to quoted_value, and then to an empty string, which the readers take as missing.
    auto value = core::trim(key(s, name));
    if (value.empty()) return {};
    auto doc = core::parse_json("{" + value + "}");
    if (doc.is_object() && !doc.empty() && doc.begin()->is_string()) return doc.begin()->get<std::string>();
    return quoted_value(value).value_or(std::string());
}

std::string mtime_text(const Section& s) { return format_epoch_secs(parse_i64(key(s, "MTIME"))); }

// The file's time is the only one passed on; a reader that knows a better time from the content
// overwrites it afterwards.
CliSession file_session(std::string id, std::string_view provider, std::string project, const Section& s, const std::string& file) {
    auto row = base_session(std::move(id), provider, project, mtime_text(s));
    row.file_path = file;
    return row;
}

std::optional<CliSession> claude_session(const Section& s, const std::vector<std::string>&) {
    auto file = key(s, "FILE");
    auto id = file_stem(file);
    auto project = header_json_text(s, "CWD");
    if (file.empty() || id.empty() || project.empty()) return std::nullopt;
    auto head = providers::claude_code::read_head(s.body);
    // A file whose excerpt has neither content for read_head nor a user line is left out; one with
    // just a user line stays, with whatever title was found.
    if (!head.has_content && s.body.find("\"type\":\"user\"") == std::string_view::npos) return std::nullopt;
    auto row = file_session(id, core::kClaudeCode, project, s, file);
    row.title = head.title;
    return row;
}

std::optional<CliSession> codex_session(const Section& s, const std::vector<std::string>&) {
    auto file = key(s, "FILE");
    auto project = header_json_text(s, "CWD");
    if (file.empty() || project.empty()) return std::nullopt;
    // The id comes from the file name, not from the content, and a name that yields none drops the
    // file.
    auto id = providers::codex::rollout_session_id(file_stem(file));
    if (id.empty()) return std::nullopt;
    auto row = file_session(id, core::kCodex, project, s, file);
    // The recorded timestamp replaces only the creation time; the update time remains that of the
    // file.
    if (auto created = rfc3339_local(header_json_text(s, "TS")); !created.empty()) row.created_at = created;
    row.title = codex_title(s.body);
    return row;
}

std::optional<CliSession> gemini_session(const Section& s, const std::vector<std::string>& known) {
    auto file = key(s, "FILE");
    if (file.empty()) return std::nullopt;
    // The body is the matched session id member. When nothing matched it is empty, and the file's
    // name without extension serves as the id.
    auto id = quoted_value(core::trim(s.body)).value_or(file_stem(file));
    if (id.empty()) return std::nullopt;
    // <tmp>/<project hash>/chats/<file>
    std::string folder;
    // Counted from the end, so the depth of the home directory does not matter:
    // "/h/tmp/ab12/chats/s.json" splits into six parts, and part 6 - 3 = 3 is "ab12".
    auto parts = split(file, '/');
    if (parts.size() >= 3) folder = parts[parts.size() - 3];
    std::string project;
    // The folder carries a hash and not the path itself, so each known project is hashed and
    // compared. With no match the project stays empty and the session is still listed.
    for (const auto& path : known)
        if (providers::gemini::project_hash(path) == folder) {
            project = path;
            break;
        }
    return file_session(id, core::kGemini, project, s, file);
}

std::optional<CliSession> grok_session(const Section& s, const std::vector<std::string>&) {
    auto dir = key(s, "DIR");
    if (dir.empty()) return std::nullopt;
    // An unreadable summary, or one without a working directory or id, drops the entry. The row's
    // file path is the session directory, not the summary file.
    auto summary = core::parse_json(core::trim(s.body));
    if (summary.is_discarded() || summary.is_null()) return std::nullopt;
    auto cwd = providers::grok::grok_working_dir(summary);
    if (!cwd) return std::nullopt;
    auto id = providers::grok::read_grok_session_id(summary, std::filesystem::path(dir));
    if (id.empty()) return std::nullopt;
    auto row = file_session(id, core::kGrok, *cwd, s, dir);
    // Times in the summary win over the file's time, each on its own; the first key is the
    // snake_case spelling, the second the camelCase one.
    if (auto t = providers::grok::time_from_keys(summary, {"created_at", "createdAt"}); !t.empty()) row.created_at = t;
    if (auto t = providers::grok::time_from_keys(summary, {"updated_at", "updatedAt"}); !t.empty()) row.updated_at = t;
    row.title = providers::grok::grok_title_of(summary, nullptr);
    return row;
}

std::optional<CliSession> codebuddy_session(const Section& s, const std::vector<std::string>&) {
    auto file = key(s, "FILE");
    auto id = file_stem(file);
    auto project = header_json_text(s, "CWD");
    if (file.empty() || id.empty() || project.empty()) return std::nullopt;
    auto row = file_session(id, core::kCodeBuddy, project, s, file);
    row.title = codebuddy_title(s.body);
    return row;
}

std::optional<CliSession> pi_session(const Section& s, const std::vector<std::string>&) {
    auto file = key(s, "FILE");
    auto id = file_stem(file);
    if (file.empty() || id.empty()) return std::nullopt;
    // This store gets no CWD header; the directory comes from the text itself, and a blank one
    // drops the session.
    auto summary = providers::pi::session_summary_of_text(s.body);
    if (!summary.cwd || core::trim(*summary.cwd).empty()) return std::nullopt;
    auto row = file_session(id, core::kPi, *summary.cwd, s, file);
    if (summary.started_at) row.created_at = *summary.started_at;
    row.title = summary.title;
    row.message_count = summary.message_count;
    return row;
}

// Decodes two digits per byte: "0a41" gives the bytes 0x0A and 0x41. Empty text, an odd length or
// a non-digit gives none.
std::optional<std::string> hex_bytes(std::string_view hex) {
    if (hex.empty() || hex.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        // The end check catches a half-valid pair: for "4g" the parse succeeds with 4 but stops
        // after one character.
        if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
        out.push_back(static_cast<char>(v));
    }
    return out;
}

std::optional<CliSession> antigravity_session(const Section& s, const std::vector<std::string>&) {
    auto id = key(s, "ID");
    if (id.empty()) return std::nullopt;
    // Hex text, then field 7, then a file URL turned into a path: each step may fail, and then the
    // project is left empty while the session is kept.
    std::string project;
    if (auto blob = hex_bytes(core::trim(key(s, "WSHEX"))))
        if (auto url = providers::antigravity::proto_field(*blob, 7))
            if (auto path = providers::antigravity::file_url_to_path(*url)) project = *path;
    auto entries = ag_entries(s.body);
    auto row = base_session(id, core::kAntigravity, project, mtime_text(s));
    if (!entries.empty() && !entries.front().created_at.empty()) row.created_at = entries.front().created_at;
    row.title = ag_title(entries);
    // grep's count of matching lines, for example "12" after the path is removed. Missing,
    // negative or too large values give 0 instead of wrapping around in the cast.
    auto count = parse_i64(key(s, "COUNT"));
    row.message_count = count > 0 && count <= UINT32_MAX ? static_cast<std::uint32_t>(count) : 0;
    return row;
}

std::vector<CliSession> kimi_sessions(std::string_view output) {
    // The offsets are the marker lengths: "===KIMIIDX===" has 13 characters and "===KIMIMTIME==="
    // has 15, so a renamed marker needs a new number.
    auto idx = output.find("===KIMIIDX===");
    std::string_view rest = idx == std::string_view::npos ? std::string_view() : output.substr(idx + 13);
    auto mt = rest.find("===KIMIMTIME===");
    std::string_view index = mt == std::string_view::npos ? rest : rest.substr(0, mt);
    const auto mtimes = kimi_wire_mtimes(mt == std::string_view::npos ? std::string_view() : rest.substr(mt + 15));
    std::vector<CliSession> out;
    for (auto line : providers::split_lines(index)) {
        auto entry = providers::kimi_code::kimi_index_entry(line);
        if (!entry || core::trim(entry->work_dir).empty()) continue;
        // An index entry without a time of its own is skipped, so output that lacks the time block
        // gives no sessions at all.
        auto it = mtimes.find(entry->id);
        if (it == mtimes.end()) continue;
        auto row = base_session(entry->id, core::kKimiCode, entry->work_dir, format_epoch_secs(it->second));
        row.file_path = entry->session_dir.string();
        out.push_back(std::move(row));
    }
    // Index order is not time order, so the rows are sorted here, newest first; equal times keep
    // their index order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
    return out;
}

std::vector<CliSession> opencode_sessions(std::string_view output) {
    std::vector<CliSession> out;
    for (auto line : providers::split_lines(output)) {
        auto fields = split(line, '\x1f');
        // Anything that is not a full row, such as an empty line, is passed over. A full one reads
        // as id, title, directory, created, updated, count, and both times are in milliseconds. Id
        // and directory are required; an empty title leaves the row's title untouched.
        if (fields.size() < 6) continue;
        for (auto& f : fields) f = core::trim(f);
        if (fields[0].empty() || fields[2].empty()) continue;
        auto row = base_session(fields[0], core::kOpenCode, fields[2], format_epoch_ms(parse_i64(fields[3])));
        row.updated_at = format_epoch_ms(parse_i64(fields[4]));
        if (!fields[1].empty()) row.title = fields[1];
        auto count = parse_i64(fields[5]);
        row.message_count = count > 0 && count <= UINT32_MAX ? static_cast<std::uint32_t>(count) : 0;
        out.push_back(std::move(row));
    }
    return out;
}

// --- The batched blocks as the sections of a per-file loop. ---

std::string file_sections(const Batch& batch, std::string_view marker, const std::vector<std::string_view>& cwd,
                          const std::vector<std::string>& bodies) {
    // An empty cwd list means the tool has no CWD header. Otherwise cwd and bodies need one
    // element per batch entry in the same order, because they are read by index.
    std::string out;
    for (std::size_t i = 0; i < batch.entries.size(); ++i) {
        std::vector<std::pair<std::string_view, std::string>> headers = {{"FILE", batch.entries[i].file},
                                                                         {"MTIME", std::to_string(batch.entries[i].mtime)}};
        if (!cwd.empty()) headers.emplace_back("CWD", std::string(cwd[i]));
        out += section_text(marker, headers, kBody, bodies[i]);
    }
    return out;
}

// Per file: the first line of its matches in the block, or "".
std::vector<std::string_view> first_matches(std::string_view block, const Batch& batch) {
    std::vector<std::string_view> out;
    for (const auto& lines : lines_by_file(block, batch.entries)) out.push_back(lines.empty() ? std::string_view() : lines.front());
    return out;
}

// Makes the byte limit exact: two lines of 5000 bytes both pass per_file_limit, as the second
// starts before 8192, and are cut to 8192 bytes here. The added line end keeps the next section's
// marker at the start of a line after such a cut.
std::vector<std::string> excerpts(const std::vector<std::vector<std::string_view>>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(joined_head(l, 8192) + "\n");
    return out;
}

// The line end is added for the same reason as in excerpts, since head can stop in mid-line.
std::vector<std::string> heads(std::string_view block, const Batch& batch) {
    std::vector<std::string> out;
    for (auto bytes : head_by_file(block, batch.entries)) out.push_back(std::string(bytes) + "\n");
    return out;
}

// Codex: the first "cwd" and "timestamp" matches of each file's first line, after head's headers.
std::string codex_sections(const Batch& batch) {
    std::vector<std::string> cwd(batch.entries.size()), ts(batch.entries.size());
    // Unset until a header names a listed file. An unknown name, such as /dev/null, unsets it
    // again, so later matches are not credited to the file before.
    std::optional<std::size_t> current;
    std::size_t next = 0;
    for (auto line : providers::split_lines(batch.blocks[0])) {
        if (line.starts_with("==> ") && line.ends_with(" <==")) {
            const auto name = line.substr(4, line.size() - 8);
            current.reset();
            // head prints the files in list order, so the search goes on behind the last one
            // found; files it could not open are simply stepped over.
            for (std::size_t j = next; j < batch.entries.size(); ++j)
                if (batch.entries[j].file == name) {
                    current = j;
                    next = j + 1;
                    break;
                }
        } else if (current && line.starts_with("\"cwd\"") && cwd[*current].empty()) {
            // Only the first match counts, since grep prints every one on the line, nested members
            // included.
            cwd[*current] = line;
        } else if (current && line.starts_with("\"timestamp\"") && ts[*current].empty()) {
            ts[*current] = line;
        }
    }
    const auto bodies = excerpts(lines_by_file(batch.blocks[1], batch.entries));
    std::string out;
    for (std::size_t i = 0; i < batch.entries.size(); ++i)
        out += section_text("===CXSESS===",
                            {{"FILE", batch.entries[i].file}, {"MTIME", std::to_string(batch.entries[i].mtime)}, {"CWD", cwd[i]},
                             {"TS", ts[i]}},
                            kBody, bodies[i]);
    return out;
}

std::string antigravity_sections(const Batch& batch) {
    const auto counts = first_matches(batch.blocks[0], batch);
    std::map<std::string_view, std::string_view> blobs;
    // Keyed by conversation id. The views point into the output, which outlives this function, and
    // emplace keeps the first row if an id comes twice.
    for (auto line : providers::split_lines(batch.blocks[1]))
        if (auto sep = line.find('\x1f'); sep != std::string_view::npos) blobs.emplace(line.substr(0, sep), line.substr(sep + 1));
    const auto bodies = heads(batch.blocks[2], batch);
    std::string out;
    for (std::size_t i = 0; i < batch.entries.size(); ++i) {
        const auto& dir = batch.entries[i].entry;
        // The same last path component the script used as the id: "/h/brain/ab" gives "ab". The
        // two must agree for the blob to be found.
        const auto id = dir.substr(dir.rfind('/') + 1);
        auto blob = blobs.find(id);
        out += section_text("===AGSESS===",
                            {{"ID", id}, {"MTIME", std::to_string(batch.entries[i].mtime)}, {"COUNT", std::string(counts[i])},
                             {"WSHEX", blob == blobs.end() ? std::string() : std::string(blob->second)}},
                            kBody, bodies[i]);
    }
    return out;
}

// A tool's batched output as the sections its per-file loop used to print; none for output
// without the list block (a store without files, or sections already).
std::optional<std::string> sections_of_batch(std::string_view id, std::string_view output) {
    const bool ag = id == core::kAntigravity, grok = id == core::kGrok;
    // Names in the order the tool's script prints them, because read_batch looks for each marker
    // behind the previous one. Kimi and OpenCode are not batched and leave through the last
    // branch.
    std::vector<std::string_view> blocks;
    if (id == core::kClaudeCode) blocks = {"CWD", "BODY"};
    else if (id == core::kCodex) blocks = {"HEAD", "BODY"};
    else if (id == core::kGemini) blocks = {"SID"};
    else if (grok) blocks = {"BODY"};
    else if (id == core::kCodeBuddy) blocks = {"CWD", "HEAD"};
    else if (id == core::kPi) blocks = {"HEAD"};
    else if (ag) blocks = {"COUNT", "WS", "HEAD"};
    else return std::nullopt;
    // The suffix has to equal the one the script gave to batch_list, since paths in the blocks are
    // compared with entry plus suffix.
    auto batch = read_batch(output, ag ? kAgTranscript : grok ? "/summary.json" : "", blocks);
    if (!batch) return std::nullopt;
    if (id == core::kClaudeCode)
        return file_sections(*batch, "===CCSESS===", first_matches(batch->blocks[0], *batch),
                             excerpts(lines_by_file(batch->blocks[1], batch->entries)));
    if (id == core::kCodex) return codex_sections(*batch);
    if (id == core::kGemini) {
        std::vector<std::string> bodies;
        // The body stays empty without a match, which sends gemini_session to the file name.
        for (auto sid : first_matches(batch->blocks[0], *batch)) bodies.push_back(sid.empty() ? std::string() : std::string(sid) + "\n");
        return file_sections(*batch, "===GMSESS===", {}, bodies);
    }
    if (grok) {
        std::string out;
        // Every line of a summary arrives with its path in front; joined without a limit, the
        // lines form the JSON document again.
        const auto files = lines_by_file(batch->blocks[0], batch->entries);
        for (std::size_t i = 0; i < batch->entries.size(); ++i)
            out += section_text("===GKSESS===", {{"DIR", batch->entries[i].entry}, {"MTIME", std::to_string(batch->entries[i].mtime)}},
                                kBody, joined_head(files[i], std::string::npos) + "\n");
        return out;
    }
    if (id == core::kCodeBuddy) return file_sections(*batch, "===CBSESS===", first_matches(batch->blocks[0], *batch), heads(batch->blocks[1], *batch));
    if (id == core::kPi) return file_sections(*batch, "===PISESS===", {}, heads(batch->blocks[0], *batch));
    return antigravity_sections(*batch);
}

}  // namespace

const std::vector<std::string>& scanned_tools() {
    // Built once on first use; the order is that of kTools and so the order in which the tools
    // run.
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> out;
        for (const auto& t : kTools) out.emplace_back(t.id);
        return out;
    }();
    return ids;
}

// Every id in kTools needs a branch here. An empty script would put "(  )" into the combined
// command, which sh rejects as a syntax error.
std::string scan_script(std::string_view id) {
    if (id == core::kClaudeCode) return claude_script();
    if (id == core::kCodex) return codex_script();
    if (id == core::kGemini) return gemini_script();
    if (id == core::kGrok) return grok_script();
    if (id == core::kKimiCode) return kimi_index_script(1048576, 1000);
    if (id == core::kCodeBuddy) return codebuddy_script();
    if (id == core::kPi) return pi_script();
    if (id == core::kAntigravity) return antigravity_script();
    if (id == core::kOpenCode) return opencode_script();
    return {};
}

std::string combined_scan_script(const std::vector<std::string>& ids, std::string_view fence) {
    std::string script;
    // Each tool's script in a subshell: its "exit 0" for an absent store ends only that tool.
    for (const auto& id : ids) script += fmt::format("echo '===TOOL {} {}==='; ( {} ) 2>/dev/null; ", fence, id, scan_script(id));
    // The tools run one after another, and the final exit gives the command a success status even
    // when the last tool's script failed.
    return script + "exit 0";
}

std::vector<std::pair<std::string, std::string_view>> split_by_tool(std::string_view output, std::string_view fence) {
    // With fence f1, "===TOOL f1 codex===" is followed by the output of codex, up to the next head
    // with the same fence. A marker cut off before its closing "===" ends the split. The pieces
    // are views, so the output must outlive them.
    const std::string head = fmt::format("===TOOL {} ", fence);
    std::vector<std::pair<std::string, std::string_view>> out;
    auto at = output.find(head);
    while (at != std::string_view::npos) {
        auto id_at = at + head.size();
        auto end = output.find("===", id_at);
        if (end == std::string_view::npos) break;
        std::string id(output.substr(id_at, end - id_at));
        auto body_at = end + 3;
        auto next = output.find(head, body_at);
        out.emplace_back(std::move(id), output.substr(body_at, next == std::string_view::npos ? std::string_view::npos : next - body_at));
        at = next;
    }
    return out;
}

Result<std::vector<CliSession>> parse_scan(std::string_view id, std::string_view output, const std::vector<std::string>& known) {
    // The rebuilt text is held for the whole call, because output is made to point into it.
    // Without a list block the original output is read as it is.
    const auto rebuilt = sections_of_batch(id, output);
    if (rebuilt) output = *rebuilt;
    if (id == core::kAntigravity && output.find(kNoSqlite) != std::string_view::npos)
        return std::unexpected(AppError::custom(core::say("remote.no_sqlite_antigravity", "远端缺少 sqlite3 与 python3，读不出 Antigravity 会话的工作区归属（装其一即可）")));
    if (id == core::kOpenCode) {
        if (output.find(kNoSqlite) != std::string_view::npos)
            return std::unexpected(AppError::custom(core::say("remote.no_sqlite_opencode", "远端缺少 sqlite3 与 python3，读不了 OpenCode 的会话库（装其一即可）")));
        return opencode_sessions(output);
    }
    if (id == core::kKimiCode) return kimi_sessions(output);
    using Reader = std::optional<CliSession> (*)(const Section&, const std::vector<std::string>&);
    // One signature for all, so that the loop below can call any of them; of these only
    // gemini_session uses the known projects.
    static const std::pair<std::string_view, Reader> readers[] = {
        {core::kClaudeCode, claude_session}, {core::kCodex, codex_session},         {core::kGemini, gemini_session},
        {core::kGrok, grok_session},         {core::kCodeBuddy, codebuddy_session}, {core::kPi, pi_session},
        {core::kAntigravity, antigravity_session},
    };
    const Tool* tool = tool_of(id);
    auto reader = std::ranges::find(readers, id, &std::pair<std::string_view, Reader>::first);
    std::vector<CliSession> out;
    // An unknown id gives an empty list, not an error.
    if (!tool || reader == std::end(readers)) return out;
    // A section that cannot be parsed, or that its reader turns down, costs only its own row. The
    // rows keep the order of the listing, newest first.
    for (auto piece : split_sections(output, tool->marker))
        if (auto section = parse_section(piece, kBody))
            if (auto row = reader->second(*section, known)) out.push_back(std::move(*row));
    return out;
}

ToolScans scan_external_sessions(const SessionHost& host, const std::optional<std::string>& only,
                                 const std::vector<std::string>& known) {
    // A requested tool that is not scanned leaves the list empty, and no command is sent to the
    // host.
    std::vector<std::string> ids;
    for (const auto& id : scanned_tools())
        if (!only || *only == id) ids.push_back(id);
    ToolScans out;
    if (ids.empty()) return out;
    // A fence no transcript excerpt can hold by chance, so a tool's output never ends early.
    std::random_device random;
    // Each number is padded to eight hex digits, so the fence is 16 characters long and free of
    // blanks and "=", which split_by_tool uses as boundaries.
    const std::string fence = fmt::format("{:08x}{:08x}", random(), random());
    // A single id comes from kTools, so the lookup cannot return null.
    const std::string_view label = ids.size() == 1 ? tool_of(ids.front())->label : std::string_view("扫描外部会话");
    // Under the host's sh rather than the account's shell: the scripts are POSIX, a shell such as
    // bash starts their programs more slowly, and one such as fish could not read them.
    auto run = run_labelled(host, "exec sh -c " + ssh::shell_quote(combined_scan_script(ids, fence)), label);
    // One command serves all tools, so its failure is reported for each of them and the caller
    // still gets an entry per requested tool.
    if (!run) {
        for (const auto& id : ids) out.emplace_back(id, std::unexpected(run.error().display()));
        return out;
    }
    auto pieces = split_by_tool(run->stdout_text, fence);
    for (const auto& id : ids) {
        // A tool without a piece is parsed as empty output, which reads as no sessions. A parse
        // error stays with its own tool and leaves the others' results intact.
        auto piece = std::ranges::find(pieces, id, &std::pair<std::string, std::string_view>::first);
        out.emplace_back(id, core::as_message(parse_scan(id, piece == pieces.end() ? std::string_view() : piece->second, known)));
    }
    return out;
}

}  // namespace tarnlex::remote
