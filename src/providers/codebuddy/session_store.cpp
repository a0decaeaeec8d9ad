/*
 * Reads CodeBuddy's session transcripts: one JSON Lines file per session, named after the session
 * id, in a folder per project under "projects" in the tool's home. Work on a single session first
 * resolves project and reference to a file, then walks its records; listing, latest session and
 * search start from the projects folder instead. Helpers that take text, time, usage and title out
 * of one record are shared by these paths, so a change to one shows in several answers. An unknown
 * session is an empty answer and not a failure. Nothing is cached between calls.
 */
#include "providers/codebuddy/session_store.h"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/agent_tools.h"
#include "core/text.h"
#include "core/uuid.h"
#include "providers/file_times.h"
#include "providers/json_lines.h"
#include "providers/jsonl_store.h"
#include "providers/limits.h"
#include "providers/session_listing.h"
#include "providers/text_helpers.h"
#include "transcripts/line_text.h"
#include "transcripts/location.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::providers::codebuddy {
namespace {

// Its own parts and those of the OpenAI form its messages may carry.
std::optional<std::string> message_content_text(const json& content) {
    return content_text(content, {"text", "input_text", "output_text"});
}

// Both "user" and "human" become "human". Other roles give none, which keeps such records out of
// the messages read and out of the message count.
std::optional<std::string> role_of(const json& record) {
    const auto* role = string_member(record, "role");
    if (!role) return std::nullopt;
    if (*role == "user" || *role == "human") return std::string("human");
    if (*role == "assistant") return std::string("assistant");
    return std::nullopt;
}

// Removes every "<system-reminder ...>...</system-reminder>" block (shortest match).
std::string strip_reminders(std::string_view text) {
    constexpr std::string_view open = "<system-reminder";
    constexpr std::string_view close = "</system-reminder>";
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto start = text.find(open, pos);
        if (start == std::string_view::npos) break;
        std::size_t after = start + open.size();
        // The tag name must end here: "<system-reminders>" goes on with a letter and is therefore
        // ordinary text, while a space or ">" after the name is accepted.
        const bool boundary = after == text.size() || !(std::isalnum(static_cast<unsigned char>(text[after])) || text[after] == '_');
        const auto gt = boundary ? text.find('>', after) : std::string_view::npos;
        const auto end = gt == std::string_view::npos ? std::string_view::npos : text.find(close, gt + 1);
        if (end == std::string_view::npos) {
            // No complete block starts here, so the text up to and including the tag name is kept
            // and the search goes on behind it. Moving pos past the name is what keeps the loop
            // from finding the same place for ever.
            out += text.substr(pos, after - pos);
            pos = after;
            continue;
        }
        // Keeps what stood before the block and jumps behind its closing tag:
        // "a<system-reminder>x</system-reminder>b" ends as "ab".
        out += text.substr(pos, start - pos);
        pos = end + close.size();
    }
    out += text.substr(std::min(pos, text.size()));
    return out;
}

// The 6 is the length of ".jsonl", so "ab.jsonl" gives "ab"; a name without that ending is
// returned whole.
std::string session_id_of(const fs::path& file) {
    std::string name = core::lossy_utf8(file.filename().string());
    return name.ends_with(".jsonl") ? name.substr(0, name.size() - 6) : name;
}

}  // namespace

Result<fs::path> projects_root() { return TRY(core::as_result(workspace::codebuddy_home())) / "projects"; }

// Builds the folder name that stands for a project path. "C:\Work\app" first becomes
// "c:\Work\app", then "c--Work-app", and with runs of hyphens joined "c-Work-app". Hyphens at
// either end go too, so "/home/me/app" gives "home-me-app", and a path of separators alone gives
// an empty name.
std::string project_folder_name(std::string_view project_path) {
    std::string path(project_path);
    // Only a drive letter is lowered; the rest of the path keeps its case.
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
        path[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
    for (char& ch : path)
        if (ch == '/' || ch == '\\' || ch == ':') ch = '-';
    std::string out;
    for (char ch : path)
        if (!(ch == '-' && !out.empty() && out.back() == '-')) out += ch;
    while (!out.empty() && out.front() == '-') out.erase(out.begin());
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

// Looks in the project's own folder first, then in every direct subfolder of the root, so a
// session is still found when the project path does not lead to its folder. If several folders
// hold the name, the project's own wins; among the others the directory order decides. Only an
// unresolved projects root is an error.
Result<std::optional<fs::path>> find_session_file(const std::string& project_path, const std::string& session_ref) {
    const fs::path root = TRY(projects_root());
    // The reference becomes a file name: one that could name another file names no session.
    if (!transcripts::claude_sessions::is_safe_session_id(session_ref)) return std::optional<fs::path>();
    const std::string name = session_ref + ".jsonl";
    if (auto folder = find_project_folder(root, project_folder_name(project_path)); folder && path_exists(*folder / name))
        return std::optional<fs::path>(*folder / name);
    if (!path_exists(root)) return std::optional<fs::path>();
    std::error_code ec;
    // The error_code forms keep the walk from throwing: a failure to open or advance sets ec, ends
    // the loop and leads to "not found".
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate code for the entry check, so that one unreadable entry is passed over;
        // writing into ec would end the whole walk.
        std::error_code type_ec;
        if (it->is_directory(type_ec) && path_exists(it->path() / name)) return std::optional<fs::path>(it->path() / name);
    }
    return std::optional<fs::path>();
}

// Text may sit in "content" or in "message.content". The first is tried first, and one that yields
// no text falls through to the second instead of ending the search.
std::optional<std::string> message_text(const json& record) {
    if (record.is_object() && record.contains("content"))
        if (auto text = message_content_text(record["content"])) return text;
    const auto& inner = member_at(record, {"message", "content"});
    return inner.is_null() ? std::nullopt : message_content_text(inner);
}

// A string timestamp is passed on unchanged; any other value goes through the conversion from
// milliseconds.
std::optional<std::string> message_timestamp(const json& record) {
    const auto& ts = member_at(record, {"timestamp"});
    if (ts.is_string()) return ts.get<std::string>();
    return local_time_of_millis_value(ts);
}

// Tries three usage layouts in a fixed order. A layout counts only when both its input and its
// output number are present; otherwise the next one is tried, so a half-filled block cannot hide a
// complete one further down.
std::optional<TokenUsage> message_usage(const json& record) {
    if (const auto& u = member_at(record, {"message", "usage"}); u.is_object()) {
        auto in = unsigned_member(u, "input_tokens");
        auto out = unsigned_member(u, "output_tokens");
        if (in && out)
            return TokenUsage{*in, *out, unsigned_member(u, "cache_creation_input_tokens"),
                              unsigned_member(u, "cache_read_input_tokens"), std::nullopt};
    }
    if (const auto& u = member_at(record, {"providerData", "usage"}); u.is_object()) {
        auto in = unsigned_member(u, "inputTokens");
        auto out = unsigned_member(u, "outputTokens");
        if (in && out) {
            // Cached tokens are added up over the detail entries, an entry without the number
            // adding 0: 100, none and 20 give 120. A sum of 0 is left as "no value".
            std::optional<std::uint64_t> cached;
            if (auto details = u.find("inputTokensDetails"); details != u.end() && details->is_array()) {
                std::uint64_t sum = 0;
                for (const auto& d : *details) sum += unsigned_member(d, "cached_tokens").value_or(0);
                if (sum != 0) cached = sum;
            }
            return TokenUsage{*in, *out, std::nullopt, cached, std::nullopt};
        }
    }
    if (const auto& u = member_at(record, {"providerData", "rawUsage"}); u.is_object()) {
        auto in = unsigned_member(u, "prompt_tokens");
        auto out = unsigned_member(u, "completion_tokens");
        if (in && out)
            return TokenUsage{*in, *out, unsigned_member(u, "prompt_cache_write_tokens"),
                              unsigned_member(u, "prompt_cache_hit_tokens"), std::nullopt};
    }
    return std::nullopt;
}

// Collects title material from one record and tells whether a summary is known. read_title uses
// that answer to stop early; scan_sessions ignores it, because it must see every line to count
// messages.
bool summarize_line(const json& record, TitleCandidates& c) {
    auto take = [&](std::optional<std::string>& slot, const char* key) {
        // The first usable value wins; a blank one does not fill the slot, so a later record still
        // can.
        if (slot) return;
        if (const auto* v = string_member(record, key); v && has_text(*v)) slot = core::trim(*v);
    };
    if (type_is(record, "ai-title")) {
        take(c.ai_title, "aiTitle");
    } else if (type_is(record, "summary")) {
        take(c.summary, "summary");
    } else if (type_is(record, "message") && !c.first_user_line) {
        const auto* role = string_member(record, "role");
        if (role && (*role == "user" || *role == "human"))
            if (auto text = message_text(record))
                if (auto line = core::trim(first_line(*text)); !line.empty()) c.first_user_line = line;
    }
    return c.summary.has_value();
}

// Ranks the candidates: summary, then first user line, then the tool's own title. Because a
// summary beats the rest and its first value is kept, no later record can change the title once
// one is found.
std::optional<std::string> clean_user_text(const TitleCandidates& c) {
    const auto& candidate = c.summary ? c.summary : c.first_user_line ? c.first_user_line : c.ai_title;
    if (!candidate) return std::nullopt;
    std::string text = core::trim(strip_reminders(*candidate));
    // If nothing but reminder blocks was there, the unstripped text is used, so the session still
    // gets a title.
    if (text.empty()) text = core::trim(*candidate);
    std::string line = core::trim(first_line(text));
    if (line.empty()) return std::nullopt;
    return transcripts::claude_sessions::command_text_of_message(line);
}

Result<std::optional<std::string>> read_title(const fs::path& file) {
    TitleCandidates candidates;
    TRY(for_each_record(file, std::nullopt, [&](const json& record) { return !summarize_line(record, candidates); }));
    return clean_user_text(candidates);
}

// Builds one row per transcript in a single pass over its records. A read failure is dropped on
// purpose by the cast to void: the row then carries what was gathered up to that point, and the
// other sessions are still listed.
Result<std::vector<CliSession>> scan_sessions(const std::string& project_path, bool keep_newest_only) {
    return list_session_rows(
        TRY(projects_root()), core::kCodeBuddy, project_path, project_folder_name(project_path), keep_newest_only,
        [](const fs::path& file) {
            SessionFileFacts facts;
            facts.id = session_id_of(file);
            std::optional<std::int64_t> first_ms;
            TitleCandidates candidates;
            (void)for_each_record(file, std::nullopt, [&](const json& record) {
                if (const auto* c = string_member(record, "cwd"); c && !c->empty() && !facts.cwd) facts.cwd = *c;
                // Asked again on each record until one has a usable timestamp, since leading
                // records may carry none.
                if (!first_ms) first_ms = i64_value(member_at(record, {"timestamp"}));
                summarize_line(record, candidates);
                if (type_is(record, "message") && role_of(record) && message_text(record)) ++facts.message_count;
                return true;
            });
            facts.title = clean_user_text(candidates);
            // An empty string stands for "no creation time" here, and created_at is then left
            // untouched.
            if (auto created = first_ms ? local_time_of_millis_floor(*first_ms) : std::string(); !created.empty())
                facts.created_at = std::move(created);
            return std::optional(std::move(facts));
        });
}

Result<std::optional<std::string>> latest_session(const std::string& project_path) {
    return newest_session(TRY(projects_root()), project_folder_name(project_path),
                          [](const fs::path& file) { return std::optional(session_id_of(file)); });
}

// Gives the conversation in file order. Records of another type, with an unknown role or without
// text are passed over, and an unknown session gives an empty list.
Result<std::vector<CliMessage>> read_messages(const std::string& session_ref, const std::string& project_path) {
    std::vector<CliMessage> out;
    auto file = TRY(find_session_file(project_path, session_ref));
    if (!file) return out;
    TRY(for_each_record(*file, std::nullopt, [&](const json& record) {
        if (!type_is(record, "message")) return true;
        auto role = role_of(record);
        auto text = message_text(record);
        if (role && text && !text->empty())
            out.push_back(CliMessage{*role, *text, message_timestamp(record), message_usage(record)});
        return true;
    }));
    return out;
}

Result<std::optional<TokenUsage>> token_stats(const std::string& session_ref, const std::string& project_path) {
    auto file = TRY(find_session_file(project_path, session_ref));
    if (!file) return std::optional<TokenUsage>();
    // A reply written in parts repeats its usage under one message id: counted once.
    std::set<std::string> seen;
    return total_usage(*file, [&](const json& record) -> std::optional<TokenUsage> {
        auto usage = message_usage(record);
        // The id is noted only when the record has usage. Were it noted earlier, a first part
        // without usage would claim the id and the later part with the numbers would be dropped.
        // Usage without a string id is counted each time.
        if (const auto& id = member_at(record, {"providerData", "messageId"}); usage && id.is_string())
            if (!seen.insert(id.get<std::string>()).second) return std::nullopt;
        return usage;
    });
}

Result<std::optional<std::string>> session_title(const std::string& session_ref, const std::string& project_path) {
    auto file = TRY(find_session_file(project_path, session_ref));
    if (!file) return std::optional<std::string>();
    return read_title(*file);
}

// An unknown session still gives a document: the heading falls back to the session id and no
// messages follow. The transcript is walked separately for the messages and for the title, and a
// failure of either ends the export.
Result<std::string> export_markdown(const std::string& session_ref, const std::string& project_path) {
    const auto messages = TRY(read_messages(session_ref, project_path));
    const auto title = TRY(session_title(session_ref, project_path));
    std::string md = fmt::format("# {}\n\n", title ? *title : fmt::format("CodeBuddy 会话 {}", session_ref));
    md += fmt::format("- 会话 ID：`{}`\n- 项目路径：`{}`\n\n---\n\n", session_ref, project_path);
    return md + markdown_sections(messages, "CodeBuddy");
}

// Several hits can lie in one file, so each file's title is read once per search and kept in the
// map. A missing title is kept as well, which spares a second read.
Result<std::vector<ProviderSearchResult>> search(const std::string& query, std::size_t max_results) {
    std::map<fs::path, std::optional<std::string>> titles;
    return search_session_files(TRY(projects_root()), query, max_results, message_text, [&](const SearchHit& hit) {
        auto title = titles.find(hit.file);
        if (title == titles.end()) {
            // A title that cannot be read becomes "no title"; the hit itself is still returned.
            auto read = read_title(hit.file);
            title = titles.emplace(hit.file, read ? *read : std::nullopt).first;
        }
        // The record's own working directory names the project; without one, the folder name takes
        // its place, which is the shortened form and not a real path.
        const auto* cwd = string_member(hit.record, "cwd");
        const std::string where = cwd ? *cwd : core::lossy_utf8(hit.folder.filename().string());
        return std::optional(ProviderSearchResult{session_id_of(hit.file), std::string(core::kCodeBuddy), where, title->second, hit.excerpt,
                                                  where, message_timestamp(hit.record)});
    });
}

// Writes the copy beside its source, so it belongs to the same project folder. The new id must be
// both the file name, by which sessions are looked up, and the "sessionId" inside the records.
Result<std::optional<std::string>> clone_session(const std::string& session_ref, const std::string& project_path) {
    auto source = TRY(find_session_file(project_path, session_ref));
    if (!source || !source->has_parent_path()) return std::optional<std::string>();
    const std::string new_id = TRY(core::new_uuid_v4());
    TRY(clone_jsonl(*source, source->parent_path() / (new_id + ".jsonl"), [&](json& record) {
        // Only records that already have the member are changed; the others are not given one.
        if (record.is_object() && record.contains("sessionId")) record["sessionId"] = new_id;
    }));
    return std::optional<std::string>(new_id);
}

}  // namespace tarnlex::providers::codebuddy
