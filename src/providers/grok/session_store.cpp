/*
 * Reads Grok's session folders, which lie two levels below the sessions root, and turns them into
 * rows, messages, titles, usage and search hits. read_summary collects every folder whose
 * summary.json parses, and the lookups walk that list and match on the id from
 * read_grok_session_id. Summary fields come first; the update log or the file times fill the gaps.
 * Messages come from updates.jsonl, and from chat_history.jsonl only when the log gives none.
 * Nothing is cached, so each call scans again. Only export_markdown starts Grok, and it can fall
 * back to the files.
 */
#include "providers/grok/session_store.h"

#include <functional>

#include <fmt/format.h>

#include "core/agent_tools.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "providers/detection.h"
#include "providers/file_times.h"
#include "providers/grok/grok_provider.h"
#include "providers/json_lines.h"
#include "providers/limits.h"
#include "providers/runner.h"
#include "providers/session_listing.h"
#include "providers/text_helpers.h"
#include "transcripts/listing.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::providers::grok {
namespace {

// Ten billion ticks are one US dollar.
constexpr double kTicksPerUsd = 10'000'000'000.0;
// Integers up to this are seconds, above it milliseconds.
constexpr std::int64_t kLargestSecondsValue = 1'000'000'000'000;

// Keys are tried in order of preference and empty texts are skipped. The pointer leads into value,
// so value must outlive it.
const json* first_text(const json& value, std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (const auto* text = string_member(value, key); text && !text->empty()) return &member_at(value, {key});
    return nullptr;
}

// A missing log reads as an empty one, so the parsers simply find no lines.
std::string read_text_or_empty(const fs::path& path) {
    auto text = core::read_file(path);
    return text ? *text : std::string();
}

// Takes the number as seconds without the milliseconds check of time_from_keys. A missing or
// unusable timestamp gives none.
std::optional<std::string> seconds_local(const json& value) {
    auto seconds = i64_value(value);
    if (!seconds) return std::nullopt;
    auto text = local_time_text(static_cast<std::time_t>(*seconds));
    if (text.empty()) return std::nullopt;
    return text;
}

std::string created_at_of(const GrokSession& s) {
    std::string time = time_from_keys(s.summary, {"created_at", "createdAt"});
    // The file time is asked for only when the summary holds no usable time of its own.
    if (time.empty()) time = local_time_or_empty(file_created_time(s.dir / "summary.json"));
    return time;
}

std::string updated_at_of(const GrokSession& s) {
    std::string time = time_from_keys(s.summary, {"updated_at", "updatedAt"});
    if (time.empty()) time = local_time_or_empty(file_modified_time(s.dir / "summary.json"));
    return time;
}

// No key means no filter. With a key, a session that names no working directory is left out,
// because it can't be tied to the project. Both sides go through normalize_project_path, so
// differences it evens out don't matter.
bool in_project(const GrokSession& s, const std::optional<std::string>& key) {
    if (!key) return true;
    auto dir = grok_working_dir(s.summary);
    return dir && normalize_project_path(*dir) == *key;
}

std::optional<std::string> project_key(const std::string& project_path) {
    if (!has_text(project_path)) return std::nullopt;
    return normalize_project_path(project_path);
}

// Returns the original text, not the lower-cased one, so the excerpt shows it as written. Empty
// stands for no match. The caller must already have lower-cased the query.
std::string contains_lower(const std::string& text, const std::string& lower_query) {
    return core::unicode_lower(text).find(lower_query) != std::string::npos ? text : std::string();
}

}  // namespace

Result<fs::path> grok_sessions_dir() { return TRY(core::as_result(workspace::grok_home())) / "sessions"; }

std::vector<GrokSession> read_summary() {
    std::vector<GrokSession> sessions;
    auto root = grok_sessions_dir();
    if (!root) return sessions;
    std::error_code ec;
    // A default-made iterator marks the end of any directory, so the inner loop can share this
    // one.
    for (fs::directory_iterator group(*root, ec), end; !ec && group != end; group.increment(ec)) {
        // Each level has its own error_code. A failed type check or an unreadable group then skips
        // just that entry; with a shared ec it would end the outer loop too.
        std::error_code type_ec;
        if (!group->is_directory(type_ec)) continue;
        std::error_code inner_ec;
        for (fs::directory_iterator it(group->path(), inner_ec); !inner_ec && it != end; it.increment(inner_ec)) {
            std::error_code dir_ec;
            if (!it->is_directory(dir_ec)) continue;
            auto text = core::read_file(it->path() / "summary.json");
            if (!text) continue;
            auto summary = core::parse_json(*text);
            // A folder whose summary is missing or does not parse is no session to any of the
            // callers.
            if (summary.is_discarded()) continue;
            sessions.push_back(GrokSession{it->path(), std::move(summary)});
        }
    }
    return sessions;
}

std::optional<GrokSession> find_session(const std::string& session_ref) {
    // The loop keeps the temporary vector alive, and the match is moved out of it. If two folders
    // carry the same id, the first listed one wins.
    for (auto& s : read_summary())
        if (read_grok_session_id(s.summary, s.dir) == session_ref) return std::move(s);
    return std::nullopt;
}

// The nested "info" object is asked first, then the top level, then the folder name. {"info":
// {"id": "a1"}, "session_id": "b2"} gives "a1". The result is empty only when the folder name has
// to serve and is not valid UTF-8.
std::string read_grok_session_id(const json& summary, const fs::path& dir) {
    const std::initializer_list<std::string_view> keys{"session_id", "sessionId", "id"};
    if (const auto* id = first_text(member_at(summary, {"info"}), keys)) return id->get<std::string>();
    if (const auto* id = first_text(summary, keys)) return id->get<std::string>();
    const std::string name = dir.filename().string();
    return core::is_valid_utf8(name) ? name : std::string();
}

std::optional<std::string> working_dir_of(const json& value) {
    if (const auto* dir = first_text(value, {"working_directory", "workingDirectory", "cwd", "working_dir", "workspace",
                                             "dir", "path"}))
        return dir->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> grok_working_dir(const json& summary) {
    if (const auto& info = member_at(summary, {"info"}); !info.is_null())
        if (auto dir = working_dir_of(info)) return dir;
    return working_dir_of(summary);
}

std::string time_from_keys(const json& summary, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        const auto& value = member_at(summary, {key});
        if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
            const auto& text = value.get_ref<const std::string&>();
            // A text that is not an RFC 3339 time is returned as it stands and not dropped.
            return local_time_of_rfc3339(text).value_or(text);
        }
        if (auto number = i64_value(value)) {
            // 1700000000 is below the limit and taken as seconds. 1700000000000 is above it and
            // divided by 1000, which gives the same moment.
            const std::int64_t seconds = *number <= kLargestSecondsValue ? *number : *number / 1000;
            // A number that can't be shown as a local time moves on to the next key.
            if (auto text = local_time_text(static_cast<std::time_t>(seconds)); !text.empty()) return text;
        }
    }
    return {};
}

std::optional<std::string> grok_first_prompt(std::string_view updates_text) {
    for (auto line : split_lines(updates_text)) {
        auto record = parse_json_line(core::trim(line));
        const auto& update = member_at(record, {"params", "update"});
        const auto* kind = string_member(update, "sessionUpdate");
        // Lines of any other kind, or without this shape, are skipped until the first user chunk.
        if (!kind || *kind != "user_message_chunk") continue;
        const auto& text = member_at(update, {"content", "text"});
        // Only the first user chunk is considered. If it holds no text or only blank lines the
        // answer is none, even when later ones would serve.
        if (!text.is_string()) return std::nullopt;
        auto first = first_nonblank_line(text.get_ref<const std::string&>());
        return first ? std::optional(truncate_title(*first)) : std::nullopt;
    }
    return std::nullopt;
}

// Prefers a title with Chinese, Japanese or Korean characters. "Fix build" with the prompt "修复构建"
// gives the prompt, while with the prompt "fix it" the stored title stays. Without a stored title
// the prompt is used in any language.
std::optional<std::string> grok_title_of(const json& summary, const std::function<std::optional<std::string>()>& prompt) {
    std::optional<std::string> candidate;
    for (const char* key : {"generated_title", "generatedTitle", "title", "session_summary", "summary"})
        if (const auto* text = string_member(summary, key); text && has_text(*text)) {
            candidate = truncate_title(core::trim(*text));
            break;
        }
    // Returning here spares the call to prompt, which for session_title_of means reading the whole
    // update log.
    if (candidate && transcripts::claude_sessions::contains_cjk(*candidate)) return candidate;
    auto fallback = prompt ? prompt() : std::nullopt;
    if (fallback && (!candidate || transcripts::claude_sessions::contains_cjk(*fallback))) return fallback;
    return candidate;
}

std::optional<std::string> session_title_of(const json& summary, const fs::path& dir) {
    // Passed as a function so that the log is opened only when the summary's title doesn't settle
    // the matter.
    return grok_title_of(summary, [&] { return grok_first_prompt(read_text_or_empty(dir / "updates.jsonl")); });
}

// Rebuilds whole messages from streamed pieces. Neighbouring chunks of one role are joined, and a
// change of role starts a new message. Lines of other kinds are skipped without touching out, so
// they don't split a reply that continues after them.
std::vector<CliMessage> read_update_messages(const fs::path& updates) {
    std::vector<CliMessage> out;
    const std::string text = read_text_or_empty(updates);
    for (auto line : split_lines(text)) {
        auto record = parse_json_line(core::trim(line));
        const auto& update = member_at(record, {"params", "update"});
        const auto* kind = string_member(update, "sessionUpdate");
        if (!kind) continue;
        std::string role;
        if (*kind == "user_message_chunk") role = "human";
        else if (*kind == "agent_message_chunk") role = "assistant";
        else continue;
        const auto& chunk = member_at(update, {"content", "text"});
        if (!chunk.is_string() || chunk.get_ref<const std::string&>().empty()) continue;
        // "Hel" and "lo" from the agent become one "Hello", which keeps the timestamp of its first
        // chunk.
        if (!out.empty() && out.back().role == role) {
            out.back().content += chunk.get_ref<const std::string&>();
        } else {
            out.push_back(CliMessage{role, chunk.get<std::string>(), seconds_local(member_at(record, {"timestamp"})),
                                     std::nullopt});
        }
    }
    // Trimming waits until all chunks are joined. Done per chunk, "Hello" and " world" would lose
    // the space between them.
    for (auto& m : out) m.content = core::trim(m.content);
    // Runs after the trim so that messages made only of white space go as well.
    std::erase_if(out, [](const CliMessage& m) { return m.content.empty(); });
    return out;
}

std::vector<CliMessage> read_history_messages(std::string_view history_text) {
    std::vector<CliMessage> out;
    for (auto line : split_lines(history_text)) {
        auto record = parse_json_line(core::trim(line));
        // The object check comes first because indexing another JSON type by name would throw.
        // Records with a "synthetic_reason" are left out of the conversation.
        if (!record.is_object() || record.contains("synthetic_reason")) continue;
        std::string role;
        // A user record counts only if it has a "prompt_index"; others of that type are skipped.
        if (type_is(record, "user") && record.contains("prompt_index")) role = "human";
        else if (type_is(record, "assistant")) role = "assistant";
        else continue;
        std::string text;
        // record is not const, so a missing "content" is added as null. It then matches neither
        // branch, and the empty text is skipped below.
        const auto& content = record["content"];
        if (content.is_string()) {
            text = content.get<std::string>();
        } else if (content.is_array()) {
            // Text parts are joined with line breaks, and parts without a text are ignored.
            for (const auto& part : content)
                if (const auto* t = string_member(part, "text")) {
                    if (!text.empty()) text += '\n';
                    text += *t;
                }
        }
        text = core::trim(text);
        constexpr std::string_view open = "<user_query>", close = "</user_query>";
        // The closing mark is looked for only in what follows the opening one, so the two can't
        // overlap and the length can't go below zero. Around "hi" the text has 27 characters, and
        // 27 - 12 - 13 leaves the 2 to keep.
        if (role == "human" && text.starts_with(open) && std::string_view(text).substr(open.size()).ends_with(close))
            text = core::trim(std::string_view(text).substr(open.size(), text.size() - open.size() - close.size()));
        if (text.empty()) continue;
        out.push_back(CliMessage{role, std::move(text), std::nullopt, std::nullopt});
    }
    return out;
}

std::vector<CliSession> scan_sessions(const std::string& project_path) {
    const auto key = project_key(project_path);
    std::vector<CliSession> rows;
    for (const auto& s : read_summary()) {
        if (!in_project(s, key)) continue;
        std::string id = read_grok_session_id(s.summary, s.dir);
        if (id.empty()) continue;
        CliSession row;
        row.id = std::move(id);
        row.provider_id = core::kGrok;
        // With a filter, rows repeat the caller's spelling of the path; without one, each row
        // shows the directory from its own summary.
        row.project_path = key ? project_path : grok_working_dir(s.summary).value_or("");
        row.title = session_title_of(s.summary, s.dir);
        row.created_at = created_at_of(s);
        row.updated_at = updated_at_of(s);
        // Counts joined messages, not chunks, so the whole log is parsed for every row.
        row.message_count = static_cast<std::uint32_t>(read_update_messages(s.dir / "updates.jsonl").size());
        row.file_path = core::lossy_utf8(s.dir.string());
        rows.push_back(std::move(row));
    }
    sort_newest_first(rows);
    return rows;
}

std::optional<std::string> latest_session(const std::string& project_path) {
    const auto key = project_key(project_path);
    std::optional<std::string> best;
    std::string best_time;
    for (const auto& s : read_summary()) {
        if (!in_project(s, key)) continue;
        std::string id = read_grok_session_id(s.summary, s.dir);
        if (id.empty()) continue;
        std::string time = updated_at_of(s);
        // Times are compared as text, so they need one format with the largest unit first. On a
        // tie the session listed first stays.
        if (!best || time > best_time) {
            best = std::move(id);
            best_time = std::move(time);
        }
    }
    return best;
}

Result<std::vector<CliMessage>> read_messages(const std::string& session_ref) {
    auto session = find_session(session_ref);
    if (!session) return std::unexpected(AppError::not_found(core::say("providers.grok_session_missing", "Grok 会话 '{id}' 未找到", {session_ref})));
    auto messages = read_update_messages(session->dir / "updates.jsonl");
    // The history is a fallback, never merged with the log, so no message can appear twice. Its
    // messages carry no timestamps.
    if (!messages.empty()) return messages;
    return read_history_messages(read_text_or_empty(session->dir / "chat_history.jsonl"));
}

std::optional<std::string> session_title(const std::string& session_ref) {
    auto session = find_session(session_ref);
    if (!session) return std::nullopt;
    auto text = core::read_file(session->dir / "summary.json");
    if (!text) return std::nullopt;
    auto summary = core::parse_json(*text);
    if (summary.is_discarded()) return std::nullopt;
    return session_title_of(summary, session->dir);
}

// Adds up the usage of every completed turn in the log. A count missing from a turn adds 0, so
// partial records still contribute.
std::optional<TokenUsage> token_stats(const std::string& session_ref) {
    auto session = find_session(session_ref);
    if (!session) return std::nullopt;
    auto text = core::read_file(session->dir / "updates.jsonl", core::limits::kTranscriptReadMaxBytes);
    if (!text) return std::nullopt;
    std::uint64_t input = 0, output = 0, cache_read = 0, cache_creation = 0, ticks = 0;
    bool counted = false;
    for (auto line : split_lines(*text)) {
        auto record = parse_json_line(core::trim(line));
        const auto& update = member_at(record, {"params", "update"});
        const auto* kind = string_member(update, "sessionUpdate");
        // A non-null kind shows that update is an object, which makes looking up "usage" in it
        // valid.
        if (!kind || *kind != "turn_completed" || !update.contains("usage")) continue;
        const auto& usage = update["usage"];
        input += unsigned_member(usage, "inputTokens").value_or(0);
        output += unsigned_member(usage, "outputTokens").value_or(0);
        cache_read += unsigned_member(usage, "cachedReadTokens").value_or(0);
        cache_creation += unsigned_member(usage, "cacheCreationTokens").value_or(0);
        ticks += unsigned_member(usage, "costUsdTicks").value_or(0);
        // Tells a session with recorded turns that add up to zero from one without any usage,
        // which gives none.
        counted = true;
    }
    if (!counted) return std::nullopt;
    // Cache creation goes before cache reads here, the reverse of the order they are summed in.
    // 12500000000 ticks become 1.25 dollars, and a total of 0 is reported as no cost, not as a
    // cost of zero.
    return TokenUsage{input, output, cache_creation, cache_read,
                      ticks ? std::optional(static_cast<double>(ticks) / kTicksPerUsd) : std::nullopt};
}

Result<std::string> export_markdown(const std::string& session_ref, const std::string& project_path) {
    // The session is resolved before Grok runs, and Grok gets its id as one argument: the caller's
    // text never reaches a command line of its own.
    auto session = find_session(session_ref);
    if (!session) return std::unexpected(AppError::not_found(core::say("providers.grok_session_missing", "Grok 会话 '{id}' 未找到", {session_ref})));
    const std::string id = read_grok_session_id(session->summary, session->dir);
    // The id comes from Grok's own files: one that reads as an option never reaches its command
    // line, and the session is exported from its messages instead.
    if (!core::is_option_like(id)) {
        auto cmd = core::hidden_command(launch_command("grok", workspace::grok_installed_executable()));
        cmd.arg("export").arg(id);
        // No result, or one with only white space, is not an error: control falls through and the
        // Markdown is built from the stored messages.
        if (auto out = run_with_deadline(cmd, limits::kGrokExportSecs); out && has_text(*out)) return core::trim(*out);
    }

    const auto messages = TRY(read_messages(session_ref));
    const std::string title = session_title(session_ref).value_or("Grok Session");
    std::string md = fmt::format("# {}\n\n> **项目路径**: `{}`  \n> **会话 ID**: `{}`  \n> **消息数**: {}\n\n", title,
                                 project_path, session_ref, messages.size());
    for (const auto& m : messages)
        md += fmt::format("### {}\n\n{}\n\n", m.role == "human" ? "👨💻 User" : "🤖 Grok", m.content);
    return md;
}

std::vector<ProviderSearchResult> search(const std::string& query, std::size_t max_results) {
    std::vector<ProviderSearchResult> results;
    const std::string lower_query = core::unicode_lower(query);
    // A blank query returns nothing, since every text contains an empty one.
    if (!has_text(lower_query)) return results;
    for (const auto& s : read_summary()) {
        if (results.size() >= max_results) break;
        std::string hit;
        for (const char* key : {"generated_title", "session_summary", "summary"}) {
            // The first matching field is kept, in the order of the keys. A session gives at most
            // one result, however often the query occurs in it.
            if (const auto* text = string_member(s.summary, key); text && hit.empty()) hit = contains_lower(*text, lower_query);
        }
        // The log is parsed only when no summary field matched, and the search stops at its first
        // matching message.
        if (hit.empty())
            for (const auto& m : read_update_messages(s.dir / "updates.jsonl"))
                if (hit = contains_lower(m.content, lower_query); !hit.empty()) break;
        if (hit.empty()) continue;
        // Only the summary's own time is used here, without the file time that updated_at_of falls
        // back to, so a result may have none.
        std::string updated = time_from_keys(s.summary, {"updated_at", "updatedAt"});
        results.push_back(ProviderSearchResult{read_grok_session_id(s.summary, s.dir), std::string(core::kGrok),
                                               grok_working_dir(s.summary).value_or(""), session_title_of(s.summary, s.dir),
                                               excerpt(hit, lower_query), "",
                                               updated.empty() ? std::nullopt : std::optional(updated)});
    }
    return results;
}

}  // namespace tarnlex::providers::grok
