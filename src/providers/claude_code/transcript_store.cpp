/*
 * Finds, lists, titles, searches and exports sessions stored as JSON Lines transcripts. Lookups
 * and listings resolve the "projects" folder, walk its sub-folders and take the session id from
 * each file name. Code that needs a whole conversation goes line by line through LineReader and
 * gets its text from record_text; the listings need only directory data or the head of a file,
 * which HeadLines gathers. A session id given by a caller must pass is_safe_session_id before it
 * becomes part of a path. Only the static memo in list_full lasts between calls; the rest reads
 * the disk anew.
 */
#include "providers/claude_code/transcript_store.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/agent_tools.h"
#include "core/log.h"
#include "core/parallel_for.h"
#include "core/say.h"
#include "core/text.h"
#include "providers/file_memo.h"
#include "providers/file_times.h"
#include "providers/json_lines.h"
#include "providers/limits.h"
#include "providers/line_reader.h"
#include "providers/runner.h"
#include "providers/session_listing.h"
#include "providers/text_helpers.h"
#include "transcripts/line_text.h"
#include "transcripts/location.h"
#include "transcripts/raw_prefilter.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::providers::claude_code {
namespace {

namespace cs = transcripts::claude_sessions;

constexpr std::string_view kClaudeProviderId = core::kClaudeCode;
constexpr std::string_view kJsonl = ".jsonl";

// For comparing and showing only. Paths to open are built from the entry's own path, because a
// name with invalid UTF-8 may no longer spell the file on disk after the conversion.
std::string entry_name(const fs::path& p) { return core::lossy_utf8(p.filename().string()); }

bool is_jsonl_name(std::string_view name) { return name.ends_with(kJsonl); }
// The name must already have passed is_jsonl_name: the last six characters are cut without a look,
// so "abc.jsonl" gives "abc".
std::string stem_of(std::string_view name) { return std::string(name.substr(0, name.size() - kJsonl.size())); }

// A missing type becomes the empty string, which matches none of the types the callers compare
// with, so such a record is passed over like one of an unknown type.
std::string type_of(const json& record) {
    const auto* t = string_member(record, "type");
    return t ? *t : std::string();
}

// The sub-folders of the projects folder, in listing order; Io error when it cannot be listed.
Result<std::vector<fs::path>> project_folders(const fs::path& projects) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(projects, ec);
    if (ec) return std::unexpected(AppError::io(ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(AppError::io(ec.message()));
        std::error_code dir_ec;
        // A separate error code keeps one entry whose type cannot be read from failing the whole
        // listing; that entry is just left out.
        if (it->is_directory(dir_ec)) out.push_back(it->path());
    }
    return out;
}

// The "*.jsonl" entries of one project folder; none when it cannot be listed.
std::vector<fs::directory_entry> jsonl_entries(const fs::path& folder) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_jsonl_name(entry_name(it->path()))) out.push_back(*it);
    }
    return out;
}

// The token counts of one record, from message.usage or else from a top-level usage. A
// message.usage that is present but not an object gives none; the top-level one is not tried then.
// Input and output counts are both required, while the two cache counts may be missing on their
// own.
std::optional<TokenUsage> usage_of(const json& record) {
    const json* usage = nullptr;
    if (auto m = record.find("message"); m != record.end() && m->is_object() && m->contains("usage"))
        usage = &(*m)["usage"];
    else if (auto u = record.find("usage"); u != record.end())
        usage = &*u;
    if (!usage || !usage->is_object()) return std::nullopt;
    auto count = [&](std::string_view key) -> std::optional<std::uint64_t> {
        auto it = usage->find(key);
        // A negative or fractional number counts as missing: 12 is taken, -1 and 1.5 are not.
        if (it == usage->end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<std::uint64_t>();
    };
    auto input = count("input_tokens");
    auto output = count("output_tokens");
    if (!input || !output) return std::nullopt;
    return TokenUsage{*input, *output, count("cache_creation_input_tokens"), count("cache_read_input_tokens"),
                      std::nullopt};
}

}  // namespace

Result<fs::path> config_dir() { return core::as_result(workspace::claude_config_dir()); }

// Only builds the path. The folder may not exist, so the callers test path_exists before they list
// it.
Result<fs::path> projects_dir() { return TRY(config_dir()) / "projects"; }

// Looks in two passes: first the folders whose name contains the encoded project path, then every
// folder. A session filed under another project's folder is therefore still found, but a match in
// the project's own folder wins. Failure to list the projects folder is an error here, not an
// empty result.
Result<std::optional<fs::path>> find_session_file(const std::string& project_path, const std::string& session_id) {
    const fs::path projects = TRY(projects_dir());
    if (!path_exists(projects)) return std::optional<fs::path>();
    // Must come before the id is joined to a folder, since an id with path separators would lead
    // the lookup out of that folder.
    if (!cs::is_safe_session_id(session_id)) {
        core::log::debug(kLogTarget, "[claude-code] 会话 ID 不是合法文件名，不作查找: {:?}", session_id);
        return std::optional<fs::path>();
    }
    const std::string file = session_id + std::string(kJsonl);
    const std::string encoded = cs::encode_project_dir(project_path);
    auto folders = TRY(project_folders(projects));
    for (const auto& folder : folders)
        if (entry_name(folder).find(encoded) != std::string::npos && path_exists(folder / file))
            return std::optional<fs::path>(folder / file);
    folders = TRY(project_folders(projects));
    for (const auto& folder : folders)
        if (path_exists(folder / file)) return std::optional<fs::path>(folder / file);
    return std::optional<fs::path>();
}

// The stricter lookup: there is no second pass over unrelated folders, and a projects folder that
// cannot be listed gives none instead of an error. A missing Claude folder is still an error.
Result<std::optional<fs::path>> session_file_path(const std::string& session_id, const std::string& project_path) {
    // The Claude folder must exist; its computation error comes first.
    TRY(config_dir());
    const fs::path projects = TRY(core::as_result(cs::existing_claude_dir())) / "projects";
    if (!path_exists(projects) || !cs::is_safe_session_id(session_id)) return std::optional<fs::path>();
    auto folders = project_folders(projects);
    if (!folders) return std::optional<fs::path>();
    const std::string encoded = cs::encode_project_dir(project_path);
    const std::string file = session_id + std::string(kJsonl);
    for (const auto& folder : *folders) {
        const std::string name = entry_name(folder);
        // Matches in both directions. If the encoded path is "x-app", the folders "x-app-web"
        // (contains it) and "x" (contained in it) both qualify, and the first in listing order
        // that holds the file is returned.
        if ((name.find(encoded) != std::string::npos || encoded.find(name) != std::string::npos) &&
            path_exists(folder / file))
            return std::optional<fs::path>(folder / file);
    }
    return std::optional<fs::path>();
}

// The first place that exists decides: once message.content is there, its content_text result is
// returned even if it is none, and the top-level content is not consulted. A message given as a
// plain string is used only when there is no top-level content.
std::optional<std::string> record_text(const json& record) {
    if (!record.is_object()) return std::nullopt;
    auto message = record.find("message");
    // The contains test has to come first, because operator[] on a const json object is undefined
    // for a missing key.
    if (message != record.end() && message->is_object() && message->contains("content"))
        return content_text((*message)["content"]);
    if (auto content = record.find("content"); content != record.end()) return content_text(*content);
    if (message != record.end() && message->is_string()) return message->get<std::string>();
    return std::nullopt;
}

// Reads the whole file and keeps only records that carry text, in file order. Lines that are not
// JSON objects are skipped, but a read error fails the call and drops what was gathered so far.
Result<std::vector<CliMessage>> parse_messages(const fs::path& path) {
    auto reader = TRY(LineReader::open(path));
    std::vector<CliMessage> messages;
    std::optional<std::size_t> last_mark;
    while (auto line = TRY(reader.next())) {
        const json record = parse_json_line(*line);
        if (!record.is_object()) continue;
        const std::string type = type_of(record);
        if (type == "system") {
            // Stores how many messages precede the mark instead of clearing the list. A later mark
            // overwrites an earlier one, so the last one counts.
            if (const auto* sub = string_member(record, "subtype"); sub && *sub == "compact_boundary")
                last_mark = messages.size();
            continue;
        }
        std::string role;
        // Both user spellings become "human", the value export_markdown tests to choose its
        // heading.
        if (type == "human" || type == "user") role = "human";
        else if (type == "assistant") role = "assistant";
        else continue;
        auto text = record_text(record);
        // Records without text add no message, so they do not shift the position held in
        // last_mark.
        if (!text || text->empty()) continue;
        CliMessage message{std::move(role), std::move(*text), std::nullopt, usage_of(record)};
        if (const auto* ts = string_member(record, "timestamp")) message.timestamp = *ts;
        messages.push_back(std::move(message));
    }
    // With 10 messages before the last mark and 3 after it, last_mark is 10 and the final 3
    // remain. A mark with nothing after it leaves an empty list.
    if (last_mark) messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(*last_mark));
    return messages;
}

namespace {

// The head's facts from its lines in turn; done once the folder, a title and real content are known.
class HeadLines {
public:
    // Feeds one line and returns true once folder, title and content are all known, so the caller
    // can stop reading. Lines must come in file order, because the first usable folder and title
    // are kept and caveat_ carries over from one prompt check to the next.
    bool take(std::string_view line) {
        const json record = parse_json_line(line);
        if (!record.is_object()) return false;
        if (!head_.cwd)
            if (const auto* cwd = string_member(record, "cwd"); cwd && !core::trim(*cwd).empty()) head_.cwd = *cwd;
        const std::string type = type_of(record);
        if (type == "summary" && !head_.title) {
            if (const auto* summary = string_member(record, "summary")) {
                // Trimmed before the cut, so leading blanks do not use up the title's length. A
                // blank summary leaves the title unset and a later record can still supply it.
                std::string title(core::utf8_prefix(core::trim(*summary), limits::kClaudeHeadTitleChars));
                if (!title.empty()) head_.title = std::move(title);
            }
        } else if (type == "user" || type == "human") {
            // Summary and prompt compete by position: whichever gives a non-blank title first is
            // kept. Once a title is set, first_user_prompt is no longer called.
            if (!head_.title)
                if (auto prompt = cs::first_user_prompt(caveat_, record)) {
                    std::string title(core::utf8_prefix(*prompt, limits::kClaudeHeadTitleChars));
                    if (!core::trim(title).empty()) head_.title = std::move(title);
                }
            const auto* meta = record.contains("isMeta") ? &record["isMeta"] : nullptr;
            // Records flagged isMeta do not count as real content, so a transcript with no other
            // user records keeps has_content false and list_full leaves it out. Only a boolean
            // true is taken as the flag.
            if (!(meta && meta->is_boolean() && meta->get<bool>())) {
                if (auto t = record_text(record); t && !core::trim(first_line(*t)).empty()) head_.has_content = true;
            }
        }
        return head_.cwd && head_.title && head_.has_content;
    }
    ClaudeSessionHead head() && { return std::move(head_); }

private:
    // Filled step by step by take and moved out by head, which is callable only on an rvalue
    // because the object is spent afterwards.
    ClaudeSessionHead head_;
    bool caveat_ = false;
};

// The head of a transcript file from its first kClaudeHeadBytes, read a little at a time: most
// transcripts tell all the head needs in their first lines.
ClaudeSessionHead read_file_head(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    HeadLines lines;
    std::string buf;
    std::size_t taken = 0;  // bytes already handed over as whole lines
    bool done = false;
    // The step doubles each round: with a first step of F and full reads, the buffer holds F, then
    // 3F, then 7F bytes, capped at kClaudeHeadBytes. Reading ends early once take reports that
    // everything is known.
    for (std::size_t want = limits::kClaudeHeadFirstRead; !done && buf.size() < limits::kClaudeHeadBytes; want *= 2) {
        const std::size_t had = buf.size();
        buf.resize(std::min(had + want, limits::kClaudeHeadBytes));
        ssize_t n;
        // A signal can interrupt read before any data arrives; that is no failure, so the call is
        // repeated.
        do n = ::read(fd, buf.data() + had, buf.size() - had);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            ::close(fd);
            return {};
        }
        // A read may return less than asked for. The buffer is cut to what arrived, so that the
        // unfilled tail is never searched for lines.
        buf.resize(had + static_cast<std::size_t>(n));
        // Hands over complete lines only. A line still lacking its newline stays beyond taken and
        // is looked at again after the next read has extended it.
        for (std::size_t nl; !done && (nl = buf.find('\n', taken)) != std::string::npos; taken = nl + 1)
            done = lines.take(core::lossy_utf8(std::string_view(buf).substr(taken, nl - taken)));
        if (n == 0) break;
    }
    ::close(fd);
    // What is left is either a last line without a newline or one cut off by the byte limit. A cut
    // line that does not parse to an object is ignored by take.
    if (!done && taken < buf.size()) lines.take(core::lossy_utf8(std::string_view(buf).substr(taken)));
    return std::move(lines).head();
}

}  // namespace

// The in-memory counterpart of read_file_head: same line rules, but the text is not capped here
// and not passed through lossy_utf8.
ClaudeSessionHead read_head(std::string_view text) {
    HeadLines lines;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto nl = text.find('\n', pos);
        const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // A last line without a newline is still taken: in "a\nb" the first round moves pos to 2,
        // and the second takes "b" and sets pos to the size, which ends the loop.
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (lines.take(line)) break;
    }
    return std::move(lines).head();
}

// None for an unknown time and also when local_time_text yields nothing, so callers can chain a
// fallback with value_or.
std::optional<std::string> format_local_time(std::optional<std::time_t> time) {
    if (!time) return std::nullopt;
    std::string text = local_time_text(*time);
    if (text.empty()) return std::nullopt;
    return text;
}

// Opens no transcript. In place of a working directory the row carries the folder name, it has no
// title, and the message count is estimated from the file size.
Result<std::vector<CliSession>> list_quick() {
    const fs::path projects = TRY(projects_dir());
    std::vector<CliSession> out;
    if (!path_exists(projects)) return out;
    for (const auto& folder : TRY(project_folders(projects))) {
        const std::string project = entry_name(folder);
        for (const auto& entry : jsonl_entries(folder)) {
            const std::string name = entry_name(entry.path());
            auto mtime = file_modified_time(entry.path());
            // Seconds since the epoch as text, unlike the local time text in list_full. A time
            // before 1970 is raised to "0" and an unknown one stays empty. The same value fills
            // both the created and the updated field.
            std::string stamp = mtime ? std::to_string(std::max<std::time_t>(*mtime, 0)) : std::string();
            std::error_code ec;
            const auto size = entry.file_size(ec);
            out.push_back({stem_of(name), std::string(kClaudeProviderId), project, std::nullopt, stamp, stamp,
                           static_cast<std::uint32_t>(ec ? 0 : size / limits::kBytesPerMessageEstimate),
                           core::lossy_utf8(entry.path().string())});
        }
    }
    sort_newest_first(out);
    return out;
}

// Works in three steps: collect all files with their stamps, read the heads of those the memo does
// not know, then build the rows. Files without a usable head are remembered as empty rows too, so
// they are not read again until their stamp changes.
Result<std::vector<CliSession>> list_full() {
    const fs::path projects = TRY(projects_dir());
    std::vector<CliSession> out;
    if (!path_exists(projects)) return out;
    // Each file's row (none: no project path or no real content) while the file is unchanged.
    using Row = std::optional<CliSession>;
    static FileMemo<Row> memo;
    FileMemo<Row>::Pass known(memo);
    struct Found {
        std::string path;
        std::string id;
        FileStamp stamp;
        const Row* row = nullptr;
    };
    std::vector<Found> found;
    // Positions in found, not pointers, because found may reallocate while it grows. If files 1
    // and 3 of five are unknown, unread is {1, 3} and read[1] later belongs to found[3].
    std::vector<std::size_t> unread;
    for (const auto& folder : TRY(project_folders(projects))) {
        // Names and stamps through the folder's own descriptor: no walk from the root per file.
        const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0) continue;
        // On success the DIR owns the descriptor and closedir closes it; only when fdopendir fails
        // must it be closed by hand.
        DIR* dir = ::fdopendir(dir_fd);
        if (!dir) {
            ::close(dir_fd);
            continue;
        }
        const std::string prefix = folder.native() + "/";
        while (const dirent* item = ::readdir(dir)) {
            const std::string_view raw = item->d_name;
            if (!is_jsonl_name(raw)) continue;
            std::string id = stem_of(core::lossy_utf8(raw));
            // A file named just ".jsonl" has no id and gets no row.
            if (id.empty()) continue;
            const auto stamp = file_stamp_at(dir_fd, item->d_name);
            if (!stamp) continue;
            Found f{prefix + std::string(raw), std::move(id), *stamp};
            f.row = known.find(f.path, f.stamp);
            if (!f.row) unread.push_back(found.size());
            found.push_back(std::move(f));
        }
        ::closedir(dir);
    }
    // The files not known yet (all of them on the first listing) are read by a few threads.
    std::vector<Row> read(unread.size());
    // Each worker writes only its own read[k], and neither found nor the memo is changed
    // meanwhile, so no lock is needed. Memo updates wait for the loop below, on the calling
    // thread. Below kClaudeHeadParallelFrom files one thread is used.
    core::parallel_for(unread.size(), unread.size() >= limits::kClaudeHeadParallelFrom ? limits::kClaudeHeadThreads : 1,
                       [&](std::size_t k) {
                           const Found& f = found[unread[k]];
                           auto head = read_file_head(f.path);
                           if (!head.cwd || !head.has_content) return;
                           // Whole seconds from nanoseconds: 1,700,000,000,500,000,000 becomes
                           // 1,700,000,000. Where no creation time is known, the update time
                           // stands in for it.
                           std::string updated = format_local_time(f.stamp.modified_ns / 1'000'000'000).value_or("");
                           std::string created = format_local_time(f.stamp.created).value_or(updated);
                           read[k] = CliSession{f.id, std::string(kClaudeProviderId), *head.cwd, head.title, created, updated,
                                                static_cast<std::uint32_t>(f.stamp.size / limits::kBytesPerMessageEstimate),
                                                core::lossy_utf8(f.path)};
                       });
    for (std::size_t k = 0; k < unread.size(); ++k) {
        Found& f = found[unread[k]];
        // The row pointer refers to the entry that keep stored, which is why the rows are copied
        // into out while the pass is still alive.
        f.row = &known.keep(f.path, f.stamp, std::move(read[k]));
    }
    out.reserve(found.size());
    for (const auto& f : found)
        if (*f.row) out.push_back(**f.row);
    sort_newest_first(out);
    return out;
}

// Goes by modification time within the one folder find_project_dir picks and opens no transcript.
// Every failure, from an unknown Claude folder to an unlistable project folder, ends as none.
std::optional<std::string> latest_session(const std::string& project_path) {
    auto projects = projects_dir();
    if (!projects || !path_exists(*projects)) return std::nullopt;
    auto folder = cs::find_project_dir(*projects, project_path);
    if (!folder) return std::nullopt;
    std::optional<std::string> best;
    fs::file_time_type best_time{};
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = entry_name(it->path());
        if (!is_jsonl_name(name)) continue;
        std::error_code time_ec;
        auto time = it->last_write_time(time_ec);
        if (time_ec) continue;
        // The first readable file is taken through !best, because a default best_time is the file
        // clock's epoch, which may lie after real file times. With equal times the one listed
        // first stays.
        if (!best || time > best_time) {
            best = stem_of(name);
            best_time = time;
        }
    }
    return best;
}

// Returns the first non-empty summary or first user prompt in file order, uncut, unlike the titles
// in HeadLines. Reading stops at that record.
Result<std::optional<std::string>> session_title(const std::string& session_id, const std::string& project_path) {
    auto path = TRY(find_session_file(project_path, session_id));
    if (!path) return std::optional<std::string>();
    auto reader = TRY(LineReader::open(*path));
    // Lives outside the loop because first_user_prompt passes state through it from one record to
    // the next.
    bool caveat = false;
    while (auto line = TRY(reader.next())) {
        const json record = parse_json_line(*line);
        if (!record.is_object()) continue;
        if (const auto* summary = string_member(record, "summary"); summary && !summary->empty())
            return std::optional<std::string>(*summary);
        if (auto prompt = cs::first_user_prompt(caveat, record)) return prompt;
    }
    return std::optional<std::string>();
}

// Exports what parse_messages returns, so messages before the last compaction mark are absent from
// both the text and the count. A missing file and an empty message list are reported as two
// different not-found errors.
Result<std::string> export_markdown(const std::string& session_id, const std::string& project_path) {
    auto path = TRY(find_session_file(project_path, session_id));
    if (!path) return std::unexpected(AppError::not_found(core::say("providers.no_transcript", "未找到会话 JSONL 文件")));
    auto messages = TRY(parse_messages(*path));
    if (messages.empty()) return std::unexpected(AppError::not_found(core::say("providers.no_messages", "会话中没有消息")));
    std::string md = "# Claude Code Session\n\n";
    md += fmt::format("> **项目路径**: `{}`  \n", project_path);
    md += fmt::format("> **会话 ID**: `{}`  \n", session_id);
    md += fmt::format("> **消息数**: {}\n\n", messages.size());
    for (const auto& m : messages)
        md += fmt::format("### {}\n\n{}\n\n", m.role == "human" ? "👨💻 User" : "🤖 Assistant", m.content);
    return md;
}

// Scans transcripts in listing order, not by date, and stops as soon as max_results hits are
// collected. Each matching record gives one hit, however often the query occurs in it. Files that
// cannot be opened are skipped.
Result<std::vector<ProviderSearchResult>> search(const std::string& query, std::size_t max_results) {
    const fs::path projects = TRY(projects_dir());
    std::vector<ProviderSearchResult> results;
    if (!path_exists(projects)) return results;
    const std::string lower_query = core::unicode_lower(query);
    // The text joins the text blocks with a blank, which no line spells.
    const transcripts::RawPrefilter filter(lower_query, {transcripts::AddedText{" "}});
    for (const auto& folder : TRY(project_folders(projects))) {
        const std::string project = entry_name(folder);
        for (const auto& entry : jsonl_entries(folder)) {
            auto reader = LineReader::open(entry.path());
            if (!reader) continue;
            const std::string id = stem_of(entry_name(entry.path()));
            for (;;) {
                auto line = reader->next();
                if (!line || !*line) break;  // an unreadable rest of the file is skipped
                // Tests the raw line first, to spare parsing it. A line that passes is only a
                // candidate; the lowercased text below decides.
                if (!filter.may_match(**line)) continue;
                const json record = parse_json_line(**line);
                const std::string type = type_of(record);
                if (type != "human" && type != "user" && type != "assistant") continue;
                auto text = record_text(record);
                if (!text) continue;
                const std::string lower = core::unicode_lower(*text);
                const auto match = lower.find(lower_query);
                if (match == std::string::npos) continue;
                ProviderSearchResult hit{id, std::string(kClaudeProviderId), project, std::nullopt,
                                         search_snippet(*text, lower, match, lower_query.size()), "", std::nullopt};
                if (const auto* ts = string_member(record, "timestamp")) hit.timestamp = *ts;
                results.push_back(std::move(hit));
                if (results.size() >= max_results) return results;
            }
        }
    }
    return results;
}

}  // namespace tarnlex::providers::claude_code
