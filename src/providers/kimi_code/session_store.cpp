/*
 * Turns the session folders on disk into listing rows, messages, search hits, token totals and
 * Markdown. list_entries merges the index with a folder scan, and lookups by id go through it by
 * way of find_session_dir. read_wire_records then parses a session's event log, and title_of and
 * messages_of reduce the records to a title and a conversation. Nothing is kept between calls
 * here, so each call sees the files as they are at that moment and pays for reading them again.
 */
#include "providers/kimi_code/session_store.h"

#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/agent_tools.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "providers/file_times.h"
#include "providers/json_lines.h"
#include "providers/kimi_code/kimi_code_provider.h"
#include "providers/limits.h"
#include "providers/session_listing.h"
#include "providers/text_helpers.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::providers::kimi_code {
namespace {

// A missing file and malformed JSON give the same empty result, which lets callers move on to
// their next source. The value may be of any JSON type, so callers test for an object before
// looking up keys.
std::optional<json> read_json_file(const fs::path& path) {
    auto text = core::read_file(path);
    if (!text) return std::nullopt;
    auto value = core::parse_json(*text);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Workspace folder name -> project root, from workspaces.json.
std::map<std::string, std::string> workspace_roots(const fs::path& kimi_home) {
    std::map<std::string, std::string> roots;
    auto file = read_json_file(kimi_home / "workspaces.json");
    if (!file || !file->is_object()) return roots;
    auto it = file->find("workspaces");
    if (it == file->end() || !it->is_object()) return roots;
    // A workspace without a string "root" gets no entry, so its scanned sessions end up with an
    // empty work directory.
    for (const auto& [name, value] : it->items())
        if (const auto* root = string_member(value, "root")) roots.emplace(name, *root);
    return roots;
}

// Snapshot records can be megabytes of tool schemas; they are recognised without parsing.
bool is_oversized_snapshot(std::string_view line) {
    // The length is tested first, so a snapshot of 4096 bytes is still parsed and one of 4097 is
    // skipped. The quotes are part of the searched text: a prompt that merely quotes such a name
    // has its closing quote escaped with a backslash in JSON and does not match.
    return line.size() > limits::kSearchLineMaxBytes &&
           (line.find("\"llm.tools_snapshot\"") != std::string_view::npos ||
            line.find("\"profile.bind\"") != std::string_view::npos);
}

std::optional<json> state_of(const fs::path& session_dir) { return read_json_file(session_dir / "state.json"); }

// Tries three sources in order: "createdAt" in the state, "created_at" in the log's metadata
// record, then the log file's own creation time. A value that does not convert to a time counts as
// missing and the next source is tried.
std::string created_at(const fs::path& session_dir, const std::vector<json>& records) {
    if (auto state = state_of(session_dir); state && state->is_object() && state->contains("createdAt"))
        if (auto time = local_time_of_millis_value((*state)["createdAt"])) return *time;
    for (const auto& record : records) {
        if (!type_is(record, "metadata")) continue;
        if (record.contains("created_at"))
            if (auto time = local_time_of_millis_value(record["created_at"])) return *time;
        // Only the first metadata record is consulted, even when it holds no usable time.
        break;
    }
    return local_time_or_empty(file_created_time(wire_path(session_dir)));
}

std::optional<std::string> title_of(const std::vector<json>& records) {
    for (const auto& record : records) {
        if (!type_is(record, "turn.prompt") || !record.contains("input")) continue;
        // A prompt without a nonblank text line is passed over, so the title can come from a later
        // prompt.
        if (auto line = first_nonblank_line(kimi_content_text(record["input"]))) return truncate_title(*line);
    }
    return std::nullopt;
}

// Folds the event records into alternating speech: each accepted prompt starts a human message,
// and the text parts that follow are gathered into one assistant message. The log must be in time
// order, as records are taken as they come.
std::vector<CliMessage> messages_of(const std::vector<json>& records) {
    std::vector<CliMessage> out;
    for (const auto& record : records) {
        if (type_is(record, "turn.prompt")) {
            const auto& kind = member_at(record, {"origin", "kind"});
            // A prompt whose origin names another kind is not shown as the user's words. One
            // without a string kind is accepted.
            if (kind.is_string() && kind != "user") continue;
            if (!record.contains("input")) continue;
            std::string text = kimi_content_text(record["input"]);
            if (!has_text(text)) continue;
            out.push_back(CliMessage{"human", std::move(text),
                                     record.contains("time") ? local_time_of_millis_value(record["time"]) : std::nullopt,
                                     std::nullopt});
        } else if (type_is(record, "context.append_loop_event")) {
            const auto& event = member_at(record, {"event"});
            if (!type_is(event, "content.part")) continue;
            const auto& part = member_at(event, {"part"});
            const auto* text = string_member(part, "text");
            if (!type_is(part, "text") || !text || text->empty()) continue;
            // Parts are joined with nothing between them: "Hel" and "lo" become "Hello", dated by
            // the first part. A prompt skipped above adds no message, so the text before and after
            // it joins up as well.
            if (!out.empty() && out.back().role == "assistant") {
                out.back().content += *text;
            } else {
                out.push_back(CliMessage{"assistant", *text,
                                         record.contains("time") ? local_time_of_millis_value(record["time"]) : std::nullopt,
                                         std::nullopt});
            }
        }
    }
    // Trimmed only after joining, because the spaces and line feeds at the edges of single parts
    // belong inside the finished text. A message that was nothing but whitespace becomes empty and
    // is erased next.
    for (auto& m : out) m.content = core::trim(m.content);
    std::erase_if(out, [](const CliMessage& m) { return m.content.empty(); });
    return out;
}

}  // namespace

Result<fs::path> sessions_root() { return TRY(core::as_result(workspace::kimi_home())) / "sessions"; }
// Builds the path without testing that the file exists; it fails only when the home folder cannot
// be determined.
Result<fs::path> index_path() { return TRY(core::as_result(workspace::kimi_home())) / "session_index.jsonl"; }
fs::path wire_path(const fs::path& session_dir) { return session_dir / "agents" / "main" / "wire.jsonl"; }

std::optional<KimiSessionEntry> kimi_index_entry(std::string_view line) {
    auto value = parse_json_line(core::trim(line));
    const auto* id = string_member(value, "sessionId");
    const auto* dir = string_member(value, "sessionDir");
    if (!id || !dir || id->empty() || dir->empty()) return std::nullopt;
    const auto* work = string_member(value, "workDir");
    // A missing "workDir" becomes an empty string, so the session is still found by id and in
    // unfiltered listings.
    return KimiSessionEntry{*id, fs::path(*dir), work ? *work : std::string()};
}

std::string kimi_content_text(const json& input) {
    std::string text;
    if (!input.is_array()) return text;
    for (const auto& part : input) {
        const auto* t = string_member(part, "text");
        if (!type_is(part, "text") || !t) continue;
        // The separator is added only once there is text, so empty leading parts leave no blank
        // lines: "", "a", "b" gives "a", a line feed and "b".
        if (!text.empty()) text += '\n';
        text += *t;
    }
    return text;
}

// The index is read first and the scan adds only ids not yet seen, so for a session known to both,
// the index's folder and work directory win. An unreadable index is no error; the scan then
// supplies what it can.
std::vector<KimiSessionEntry> list_entries() {
    std::vector<KimiSessionEntry> entries;
    std::set<std::string> seen;
    if (auto index = index_path()) {
        if (auto text = core::read_file(*index)) {
            for (auto line : split_lines(*text)) {
                auto entry = kimi_index_entry(line);
                // An entry whose log is gone is dropped without marking its id as seen, so a later
                // line or the scan can still supply that session.
                if (!entry || !path_exists(wire_path(entry->session_dir)) || seen.contains(entry->id)) continue;
                seen.insert(entry->id);
                entries.push_back(std::move(*entry));
            }
        }
    }
    auto home = workspace::kimi_home();
    if (!home) return entries;
    const auto roots = workspace_roots(*home);
    std::error_code ec;
    for (fs::directory_iterator ws(*home / "sessions", ec), end; !ec && ws != end; ws.increment(ec)) {
        std::error_code type_ec;
        if (!ws->is_directory(type_ec)) continue;
        std::string ws_name = ws->path().filename().string();
        // A name that is not valid UTF-8 is looked up as empty text; the workspace's sessions are
        // still scanned.
        if (!core::is_valid_utf8(ws_name)) ws_name.clear();
        auto root = roots.find(ws_name);
        const std::string work_dir = root == roots.end() ? std::string() : root->second;
        // Each workspace has its own error code, so one that cannot be listed ends only its own
        // loop and the scan goes on with the next.
        std::error_code inner_ec;
        for (fs::directory_iterator it(ws->path(), inner_ec); !inner_ec && it != end; it.increment(inner_ec)) {
            std::error_code dir_ec;
            if (!it->is_directory(dir_ec) || !path_exists(wire_path(it->path()))) continue;
            const std::string id = it->path().filename().string();
            // A dot folder is a clone still being written.
            if (id.empty() || id.front() == '.' || !core::is_valid_utf8(id) || seen.contains(id)) continue;
            seen.insert(id);
            entries.push_back(KimiSessionEntry{id, it->path(), work_dir});
        }
    }
    return entries;
}

// Builds the full entry list for each lookup, so calling it in a loop over sessions repeats the
// index read and the scan every time.
std::optional<fs::path> find_session_dir(const std::string& session_ref) {
    if (!has_text(session_ref)) return std::nullopt;
    for (auto& entry : list_entries())
        if (entry.id == session_ref) return std::move(entry.session_dir);
    return std::nullopt;
}

std::vector<json> read_wire_records(const fs::path& session_dir) {
    std::vector<json> records;
    auto text = core::read_file(wire_path(session_dir), core::limits::kTranscriptReadMaxBytes);
    if (!text) return records;
    for (auto raw : split_lines(*text)) {
        const std::string line = core::trim(raw);
        // The snapshot test comes before parsing, since avoiding the parse is its whole point.
        if (line.empty() || is_oversized_snapshot(line)) continue;
        auto value = parse_json_line(line);
        if (!value.is_null()) records.push_back(std::move(value));
    }
    return records;
}

std::optional<std::string> read_title(const fs::path& session_dir) { return title_of(read_wire_records(session_dir)); }

std::vector<CliMessage> read_messages_in(const fs::path& session_dir) { return messages_of(read_wire_records(session_dir)); }

// Prefers the state's "updatedAt" and falls back to the log's modification time, so a session
// without a usable state still has a date to sort by.
std::string updated_at(const fs::path& session_dir) {
    if (auto state = state_of(session_dir); state && state->is_object() && state->contains("updatedAt"))
        if (auto time = local_time_of_millis_value((*state)["updatedAt"])) return *time;
    return local_time_or_empty(file_modified_time(wire_path(session_dir)));
}

std::vector<CliSession> scan_sessions(const std::string& project_path) {
    std::optional<std::string> key;
    // With a blank path the key stays unset and the filter below is off. Otherwise both sides are
    // normalised, so different spellings of one folder can match.
    if (has_text(project_path)) key = normalize_project_path(project_path);
    std::vector<CliSession> rows;
    for (const auto& entry : list_entries()) {
        if (key && normalize_project_path(entry.work_dir) != *key) continue;
        // Read once and shared by the title, the creation time and the message count, as parsing
        // the log is the costly step.
        const auto records = read_wire_records(entry.session_dir);
        CliSession row;
        row.id = entry.id;
        row.provider_id = core::kKimiCode;
        // A filtered listing gives back the caller's own spelling of the path rather than the one
        // stored with the entry.
        row.project_path = key ? project_path : entry.work_dir;
        row.title = title_of(records);
        row.created_at = created_at(entry.session_dir, records);
        row.updated_at = updated_at(entry.session_dir);
        // Counts messages after folding, so an answer logged in twenty text parts counts as one.
        row.message_count = static_cast<std::uint32_t>(messages_of(records).size());
        row.file_path = core::lossy_utf8(entry.session_dir.string());
        rows.push_back(std::move(row));
    }
    sort_newest_first(rows);
    return rows;
}

std::optional<std::string> latest_session(const std::string& project_path) {
    std::optional<std::string> key;
    if (has_text(project_path)) key = normalize_project_path(project_path);
    std::optional<std::string> best;
    std::string best_time;
    for (const auto& entry : list_entries()) {
        if (key && normalize_project_path(entry.work_dir) != *key) continue;
        // A session without a title has no prompt text yet and is not offered as the latest.
        if (!read_title(entry.session_dir)) continue;
        std::string time = updated_at(entry.session_dir);
        // Times are compared as text. The first candidate is taken even when its time is empty,
        // and on equal times the one listed earlier stays.
        if (!best || time > best_time) {
            best = entry.id;
            best_time = std::move(time);
        }
    }
    return best;
}

ProviderSessionState session_state(const std::string& session_ref) {
    if (!has_text(session_ref)) return ProviderSessionState::Missing;
    if (find_session_dir(session_ref)) return ProviderSessionState::Found;
    auto root = sessions_root();
    // Missing is reported only when the sessions folder is there to have been searched. Without
    // it, or without a known home folder, the absence proves nothing and the answer is Unknown.
    return root && path_exists(*root) ? ProviderSessionState::Missing : ProviderSessionState::Unknown;
}

std::vector<ProviderSearchResult> search(const std::string& query, std::size_t max_results) {
    std::vector<ProviderSearchResult> results;
    const std::string lower_query = core::unicode_lower(core::trim(query));
    // An empty query would be found in every message, so it gives no results instead.
    if (lower_query.empty()) return results;
    for (const auto& entry : list_entries()) {
        // Tested before the log is read, so a full result list costs no further parsing and a
        // limit of 0 gives nothing.
        if (results.size() >= max_results) break;
        const auto records = read_wire_records(entry.session_dir);
        for (const auto& message : messages_of(records)) {
            if (core::unicode_lower(message.content).find(lower_query) == std::string::npos) continue;
            std::string updated = updated_at(entry.session_dir);
            // The excerpt is cut from the original text, so it keeps its capitals although the
            // match ignores case.
            results.push_back(ProviderSearchResult{entry.id, std::string(core::kKimiCode), entry.work_dir, title_of(records),
                                                   excerpt(message.content, lower_query), "",
                                                   updated.empty() ? std::nullopt : std::optional(updated)});
            // One hit per session: its first matching message stands for the rest.
            break;
        }
    }
    return results;
}

std::optional<TokenUsage> token_stats(const std::string& session_ref) {
    auto dir = find_session_dir(session_ref);
    if (!dir || !core::read_file(wire_path(*dir), core::limits::kTranscriptReadMaxBytes)) return std::nullopt;
    // The cache totals start as zeros rather than empty optionals because the loop adds to them
    // through a dereference.
    TokenUsage total{0, 0, 0, 0, std::nullopt};
    bool counted = false;
    for (const auto& record : read_wire_records(*dir)) {
        if (!type_is(record, "usage.record") || !record.contains("usage")) continue;
        const auto& scope = member_at(record, {"usageScope"});
        // Records with another named scope are left out of the sum; a record without a string
        // scope is counted. Two counted records with "output" 30 and 12 give 42.
        if (scope.is_string() && scope != "turn") continue;
        const auto& usage = record["usage"];
        total.input_tokens += unsigned_member(usage, "inputOther").value_or(0);
        total.output_tokens += unsigned_member(usage, "output").value_or(0);
        *total.cache_creation_tokens += unsigned_member(usage, "inputCacheCreation").value_or(0);
        *total.cache_read_tokens += unsigned_member(usage, "inputCacheRead").value_or(0);
        counted = true;
    }
    // Keeps "no usage recorded" apart from a recorded usage of zero.
    if (!counted) return std::nullopt;
    return total;
}

Result<std::string> export_markdown(const std::string& session_ref, const std::string& project_path) {
    auto dir = find_session_dir(session_ref);
    // An unknown session is given an empty record list, so it ends in the same error as a session
    // without messages.
    const auto records = dir ? read_wire_records(*dir) : std::vector<json>{};
    const auto messages = messages_of(records);
    if (messages.empty())
        return std::unexpected(AppError::custom(core::say("providers.nothing_to_export", "会话 {id} 没有可导出的对话内容", {session_ref})));
    const std::string title = title_of(records).value_or("Kimi Code 会话");
    std::string md = fmt::format("# {}\n\n- 会话 ID：`{}`\n", title, session_ref);
    if (has_text(project_path)) md += fmt::format("- 项目路径：`{}`\n", project_path);
    md += fmt::format("- 消息数：{}\n\n---\n\n", messages.size());
    for (const auto& m : messages) {
        const char* label = m.role == "human" ? "用户" : "Kimi";
        // The heading carries a time only when the message has one.
        md += m.timestamp ? fmt::format("## {} · {}\n\n", label, *m.timestamp) : fmt::format("## {}\n\n", label);
        md += m.content + "\n\n";
    }
    return md;
}

}  // namespace tarnlex::providers::kimi_code
