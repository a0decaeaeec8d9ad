/*
 * Reads rollout files line by line into session rows, titles, messages, Markdown, search hits and
 * token counts. Functions given a session reference find one file through find_rollout_file;
 * listing, latest and search go through all collected files. title_candidate judges single lines
 * and TitleScan carries the result from line to line, for both the listing and the single title
 * lookup. Reading one session's messages or title fails on a line that is not UTF-8, while search
 * and token counting pass over it.
 */
#include "providers/codex/rollout_reading.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/agent_tools.h"
#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "providers/codex/rollout_files.h"
#include "providers/file_times.h"
#include "providers/json_lines.h"
#include "providers/limits.h"
#include "providers/line_reader.h"
#include "providers/runner.h"
#include "providers/session_listing.h"
#include "providers/text_helpers.h"
#include "core/rfc3339.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::providers::codex {
namespace {

constexpr std::string_view kCodexProviderId = core::kCodex;
constexpr std::string_view kCodexLogTarget = "tarnlex_lib::providers::codex";

bool text_is(const json& obj, std::string_view key, std::string_view value) {
    const auto* t = string_member(obj, key);
    return t && *t == value;
}

// Returns a reference into `record` or to a shared empty object, so callers can look up keys
// without a check. The record must outlive the result; do not pass a temporary.
const json& payload_of(const json& record) {
    static const json kEmpty = json::object();
    if (!record.is_object()) return kEmpty;
    auto it = record.find("payload");
    return it != record.end() && it->is_object() ? *it : kEmpty;
}

// Chat turns are stored as response_item records. is_user_message_event covers the other form of
// user text, an event_msg whose payload holds a plain "message" string.
bool is_chat_message(const json& record) {
    return text_is(record, "type", "response_item") && text_is(payload_of(record), "type", "message");
}

bool is_user_message_event(const json& record) {
    return text_is(record, "type", "event_msg") && text_is(payload_of(record), "type", "user_message");
}

std::optional<std::string> timestamp_of(const json& record) {
    if (const auto* ts = string_member(record, "timestamp")) return *ts;
    return std::nullopt;
}

std::string_view trim_start(std::string_view s) {
    const auto at = s.find_first_not_of(" \t\r\n\f\v");
    return at == std::string_view::npos ? std::string_view() : s.substr(at);
}

std::string_view trim_end(std::string_view s) {
    const auto at = s.find_last_not_of(" \t\r\n\f\v");
    return at == std::string_view::npos ? std::string_view() : s.substr(0, at + 1);
}

// "a\r\n\nb\n" gives "a", "" and "b": inner empty lines are kept and a final line feed adds none.
// The views point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    return out;
}

// The user's own words of a message: image tags dropped; none when nothing is left.
std::optional<std::string> without_image_lines(std::string_view text) {
    std::string out;
    // A flag is used instead of testing `out` for emptiness, so that an empty first line still
    // gets its line feed.
    bool first = true;
    for (auto line : split_lines(text)) {
        auto t = trim_start(line);
        // The whole line goes, not just the tag: "<image name=x>\nfix this\n</image>" leaves "fix
        // this". Tags further along in a line are left alone.
        if (t.starts_with("<image ") || t.starts_with("<image>") || t.starts_with("</image>")) continue;
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    if (!has_text(out)) return std::nullopt;
    return out;
}

// "YYYY-MM-DDTHH:MM:SS..." shown as "YYYY-MM-DD  HH:MM:SS"; anything else unchanged.
std::string shown_time(const std::string& ts) {
    if (ts.size() >= 19 && ts[10] == 'T') return ts.substr(0, 10) + "  " + ts.substr(11, 8);
    return ts;
}

// The message count and last time stamp of a file from substring tests on raw lines.
struct PlainPass {
    std::uint32_t count = 0;
    std::optional<std::string> last_timestamp;
};

// Works on raw text to spare a JSON parse for each line of each listed file. The count is
// therefore an estimate: a line counts once if the quoted words occur anywhere in it, and a
// "developer" anywhere rules it out. read_messages, which parses and drops injected context, can
// arrive at a different number.
void plain_pass_line(std::string_view line, PlainPass& pass) {
    auto has = [&](std::string_view marker) { return line.find(marker) != std::string_view::npos; };
    if (has("\"response_item\"") && has("\"message\"") && (has("\"user\"") || has("\"assistant\"")) &&
        !has("\"developer\""))
        ++pass.count;
    // The marker allows no space after the colon, so only compactly written JSON matches. Each
    // matching line overwrites the earlier stamp, which leaves the last one in the file.
    constexpr std::string_view kMarker = "\"timestamp\":\"";
    if (auto at = line.find(kMarker); at != std::string_view::npos) {
        const auto start = at + kMarker.size();
        if (auto end = line.find('"', start); end != std::string_view::npos)
            pass.last_timestamp = std::string(line.substr(start, end - start));
    }
}

// Title state while a file is read once for both its title and its plain-text pass.
struct TitleScan {
    std::optional<std::string> final_title;
    std::optional<std::string> first_user;
    bool failed = false;

    // Once true, further lines cannot change the result, so session_row stops feeding but goes on
    // counting messages.
    bool done() const { return final_title.has_value() || failed; }
    void feed(std::string_view line) {
        // Once a first user text is known only a summary can still change the title.
        if (first_user && line.find("turn_context") == std::string_view::npos && line.find("\\u") == std::string_view::npos)
            return;
        auto candidate = title_candidate(line);
        // A summary wins over user text wherever it stands in the file, and the first one is
        // taken. Of the user texts only the first is kept.
        if (auto* title = std::get_if<FinalTitle>(&candidate)) final_title = std::move(title->title);
        else if (auto* user = std::get_if<FirstUserText>(&candidate); user && !first_user) first_user = std::move(user->text);
    }
    std::optional<std::string> result() const {
        // Failure comes before everything else: a title found earlier is not shown either.
        if (failed) return std::nullopt;
        if (final_title) return final_title;
        if (first_user) return title_from_candidate(*first_user);
        return std::nullopt;
    }
};

// An absent value loses to a present one; the result is empty only when both are.
std::optional<std::int64_t> later_of(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
    if (a && b) return std::max(*a, *b);
    return a ? a : b;
}

// Builds one listing row in a single pass over the file. A file that cannot be read still gets a
// row, with no title and whatever count was reached before the failure.
CliSession session_row(const fs::path& file, const std::optional<CodexSessionMeta>& meta, const std::string& id,
                       const std::string& project_path) {
    // Without a meta the project path asked for stands in for the recorded folder.
    CliSession row{id, std::string(kCodexProviderId), meta ? meta->cwd : project_path, std::nullopt, "", "", 0,
                   core::lossy_utf8(file.string())};
    if (auto created = file_created_time(file)) row.created_at = local_time_text(*created);
    PlainPass pass;
    TitleScan title;
    if (auto reader = LineReader::open(file)) {
        for (;;) {
            auto line = reader->next();
            if (!line) {
                title.failed = true;
                break;
            }
            if (!*line) break;
            if (!core::is_valid_utf8(**line)) {
                // The count and last time stamp can still be taken from later lines, so reading
                // goes on.
                title.failed = true;  // the title reader cannot read such a line
                continue;
            }
            plain_pass_line(**line, pass);
            if (!title.done()) title.feed(**line);
        }
    } else {
        title.failed = true;
    }
    row.title = title.result();
    row.message_count = pass.count;
    std::optional<std::int64_t> stamp_secs;
    // The stamp is parsed to nanoseconds and divided down to seconds, the unit in which it is
    // compared with the file time. An unparsable stamp leaves the file time alone to decide.
    if (pass.last_timestamp)
        if (auto ns = core::parse_rfc3339_ns(*pass.last_timestamp)) stamp_secs = *ns / 1'000'000'000;
    std::optional<std::int64_t> mtime;
    if (auto m = file_modified_time(file)) mtime = *m;
    // The later of the two wins: a copied file may carry an old inner stamp, and a file with an
    // older modification time may hold a newer one.
    if (auto updated = later_of(stamp_secs, mtime)) row.updated_at = local_time_text(static_cast<std::time_t>(*updated));
    return row;
}

}  // namespace

// Tells text put into the user role by tooling from what the user typed, so that it does not
// become a title or a chat message. Known openings are tested first; then comes a general rule for
// a block wrapped in one tag.
bool is_injected_context(std::string_view text) {
    const std::string_view t = trim_start(text);
    static constexpr std::array<std::string_view, 9> kPrefixes = {
        "# AGENTS.md",         "<environment_context>", "<permissions instructions>",
        "<permissions_instructions>", "<collaboration_mode>", "<user_instructions>",
        "<recommended_plugins>", "<turn_aborted>",        "<user_shell_command>"};
    for (auto prefix : kPrefixes)
        if (t.starts_with(prefix)) return true;
    const std::string_view first = trim_end(t.substr(0, t.find('\n')));
    // The tag must fill the first line: "<notes>\ntext\n</notes>" is taken as injected, while
    // "<b>hi</b> there" is not, since its first line does not end in ">".
    if (first.size() < 3 || first.front() != '<' || first.back() != '>') return false;
    const std::string_view name = first.substr(1, first.size() - 2);
    // Only lower-case letters and underscores are allowed, so tags with attributes, digits or
    // capitals stay user text.
    if (!std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; })) return false;
    // The closing tag may stand anywhere after the opening; text that follows it does not change
    // the answer.
    return t.find(fmt::format("</{}>", name)) != std::string_view::npos;
}

// Joins the text parts of a message with line feeds and ignores other part types. None means there
// was no text part at all; an empty string means there were parts but they were empty.
std::optional<std::string> message_text(const json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto content = payload.find("content");
    if (content == payload.end() || !content->is_array()) return std::nullopt;
    std::optional<std::string> out;
    for (const auto& part : *content) {
        const auto* type = string_member(part, "type");
        const auto* text = string_member(part, "text");
        if (!type || !text || (*type != "input_text" && *type != "output_text" && *type != "text")) continue;
        if (out) *out += '\n';
        else out.emplace();
        *out += *text;
    }
    return out;
}

// Returns an empty candidate for lines that say nothing about the title. A turn_context summary is
// final; user text is only a fallback, since a later line may still bring a summary.
TitleCandidate title_candidate(std::string_view line) {
    const json record = parse_json_line(line);
    if (!record.is_object()) return {};
    const json& payload = payload_of(record);
    if (text_is(record, "type", "turn_context")) {
        if (const auto* summary = string_member(payload, "summary")) {
            std::string trimmed = core::trim(*summary);
            // These three words are treated as settings and not as a summary, in any case: "Auto"
            // is passed over too.
            const std::string lower = core::unicode_lower(trimmed);
            if (!trimmed.empty() && lower != "auto" && lower != "manual" && lower != "none")
                return FinalTitle{truncate_title(trimmed)};
        }
        return {};
    }
    // The event's message is used as it stands, without the injected-context and image tests
    // applied to chat messages below.
    if (is_user_message_event(record)) {
        if (const auto* message = string_member(payload, "message"); message && !message->empty()) return FirstUserText{*message};
        return {};
    }
    if (is_chat_message(record) && text_is(payload, "role", "user")) {
        auto text = message_text(payload);
        if (!text || is_injected_context(*text)) return {};
        // A message made up only of image tags gives no candidate, so a later user message can
        // supply the title.
        if (auto words = without_image_lines(*text)) return FirstUserText{std::move(*words)};
    }
    return {};
}

// The title is the first line that has text, trimmed and shortened: "\n\n  Fix the build \nplease"
// gives "Fix the build".
std::optional<std::string> title_from_candidate(std::string_view first_user_text) {
    for (auto line : split_lines(first_user_text))
        if (has_text(line)) return truncate_title(core::trim(line));
    return std::nullopt;
}

Result<std::optional<std::string>> session_title_from_file(const fs::path& path) {
    auto reader = TRY(LineReader::open(path));
    TitleScan scan;
    while (auto line = TRY(reader.next())) {
        if (!core::is_valid_utf8(*line)) return std::unexpected(AppError::io("stream did not contain valid UTF-8"));
        scan.feed(*line);
        // Nothing after a summary can change the title, so the rest of the file is not read.
        if (scan.final_title) break;
    }
    return scan.result();
}

// Returns the user and assistant turns in file order. user_message events are not used here,
// though titles and search do read them.
Result<std::vector<CliMessage>> read_messages(const std::string& session_ref) {
    auto file = TRY(find_rollout_file(session_ref));
    if (!file) return std::unexpected(AppError::not_found(core::say("providers.codex_session_missing", "Codex 会话 '{id}' 未找到", {session_ref})));
    auto reader = TRY(LineReader::open(*file));
    std::vector<CliMessage> messages;
    while (auto line = TRY(reader.next())) {
        if (!core::is_valid_utf8(*line)) return std::unexpected(AppError::io("stream did not contain valid UTF-8"));
        const json record = parse_json_line(*line);
        if (!is_chat_message(record)) continue;
        const json& payload = payload_of(record);
        const auto* role = string_member(payload, "role");
        // Other roles, such as developer, are left out, as are messages without a role.
        if (!role || (*role != "user" && *role != "assistant")) continue;
        auto text = message_text(payload);
        if (!text || text->empty()) continue;
        const bool human = *role == "user";
        // Tested for the user role only; an assistant reply that opens with such a tag is kept.
        if (human && is_injected_context(*text)) continue;
        messages.push_back({human ? "human" : "assistant", std::move(*text), timestamp_of(record), std::nullopt});
    }
    return messages;
}

Result<std::optional<std::string>> session_title(const std::string& session_ref) {
    auto file = TRY(find_rollout_file(session_ref));
    if (!file) {
        // An unknown session is an empty answer with a warning here, whereas read_messages makes
        // it an error.
        core::log::warn(kCodexLogTarget, "[Codex] No JSONL file found for session_ref={}", session_ref);
        return std::optional<std::string>();
    }
    return session_title_from_file(*file);
}

Result<std::string> export_markdown(const std::string& session_ref, const std::string& project_path) {
    // Messages are read first, so an unknown session ends the export with the not-found error
    // before a title is looked up.
    auto messages = TRY(read_messages(session_ref));
    auto title = TRY(session_title(session_ref));
    std::string md = fmt::format("# {}\n\n", title.value_or("Codex Session"));
    // The two spaces before the line feed are a Markdown hard break; without them these lines
    // would run together into one.
    md += fmt::format("> **项目路径**: `{}`  \n", project_path);
    md += fmt::format("> **会话 ID**: `{}`  \n", session_ref);
    md += fmt::format("> **消息数**: {}\n\n", messages.size());
    for (const auto& m : messages) {
        md += fmt::format("### {}", m.role == "human" ? "👨💻 User" : "🤖 Codex");
        if (m.timestamp) md += fmt::format("  `{}`", shown_time(*m.timestamp));
        md += fmt::format("\n\n{}\n\n", m.content);
    }
    return md;
}

// An empty project path lists the sessions of every project, including files without a readable
// meta. With a path, such files are left out, because their folder is unknown.
Result<std::vector<CliSession>> list_rollout_sessions(const std::string& project_path, bool limit_rows) {
    const fs::path root = TRY(sessions_root());
    std::vector<CliSession> rows;
    for (const auto& file : collect_rollout_files(root).files) {
        const std::string stem = file.stem().string();
        if (stem.empty() || !core::is_valid_utf8(stem)) continue;
        auto meta = try_session_meta(file);
        if (!project_path.empty() && !belongs_to_project(meta, project_path)) continue;
        rows.push_back(session_row(file, meta, session_id_of(file, meta), project_path));
    }
    // Sorting must come before the cut: the walk order is not by time, so cutting first would drop
    // arbitrary sessions.
    sort_newest_first(rows);
    if (limit_rows && rows.size() > limits::kCodexProjectListLimit) rows.resize(limits::kCodexProjectListLimit);
    return rows;
}

// Chooses by creation time, not by last change, so an old session that was resumed today does not
// win over one created later.
Result<std::optional<std::string>> latest_session(const std::string& project_path) {
    const fs::path root = TRY(sessions_root());
    std::error_code ec;
    if (!fs::exists(root, ec)) {
        core::log::warn(kCodexLogTarget, "[Codex] Sessions dir does not exist: {:?}", root.string());
        return std::optional<std::string>();
    }
    std::optional<std::string> best;
    std::time_t best_time = 0;
    for (const auto& file : collect_rollout_files(root).files) {
        std::optional<CodexSessionMeta> meta;
        if (!project_path.empty()) {
            meta = try_session_meta(file);
            if (!belongs_to_project(meta, project_path)) continue;
        }
        if (!file_modified_time(file)) continue;  // no metadata
        // An unknown creation time counts as 0, so such a file wins only while there is no better
        // one; the test on `best` lets it in at all.
        const std::time_t created = file_created_time(file).value_or(0);
        if (!best || created > best_time) {
            // Without a project filter the meta is read only for a file that takes the lead, which
            // saves opening the others.
            if (project_path.empty()) meta = try_session_meta(file);
            best = session_id_of(file, meta);
            best_time = created;
        }
    }
    return best;
}

// Results come in walk order and stop at max_results, so they are the first hits found, not the
// newest. An unreadable file, or a read error partway, ends only that file's search.
Result<std::vector<ProviderSearchResult>> search(const std::string& query, std::size_t max_results) {
    const fs::path root = TRY(sessions_root());
    std::vector<ProviderSearchResult> results;
    const std::string lower_query = core::unicode_lower(query);
    for (const auto& file : collect_rollout_files(root).files) {
        if (results.size() >= max_results) break;
        auto meta = try_session_meta(file);
        const std::string id = session_id_of(file, meta);
        const std::string project = meta ? meta->cwd : std::string();
        auto reader = LineReader::open(file);
        if (!reader) continue;
        while (results.size() < max_results) {
            auto line = reader->next();
            if (!line || !*line) break;
            if (!core::is_valid_utf8(**line)) continue;
            // A cheap test on the raw line that spares parsing most records. It also hits keys and
            // other fields: "role" occurs in the JSON of chat messages, so the decoded text is
            // tested again below.
            if (core::unicode_lower(**line).find(lower_query) == std::string::npos) continue;
            const json record = parse_json_line(**line);
            if (!record.is_object()) continue;
            std::optional<std::string> hit;
            const json& payload = payload_of(record);
            if (is_chat_message(record)) {
                if (text_is(payload, "role", "developer")) continue;
                auto text = message_text(payload);
                if (text && core::unicode_lower(*text).find(lower_query) != std::string::npos) hit = std::move(text);
            } else if (is_user_message_event(record)) {
                const auto* message = string_member(payload, "message");
                if (message && core::unicode_lower(*message).find(lower_query) != std::string::npos) hit = *message;
            }
            if (!hit) continue;
            // A record gives at most one result, however often the query occurs in it.
            results.push_back({id, std::string(kCodexProviderId), project, std::nullopt, excerpt(*hit, lower_query), "",
                               timestamp_of(record)});
        }
    }
    return results;
}

// A read error ends the loop and keeps the counts so far; only failing to find or open the file is
// returned as an error.
Result<std::optional<TokenUsage>> token_stats(const std::string& session_ref) {
    auto file = TRY(find_rollout_file(session_ref));
    if (!file) return std::optional<TokenUsage>();
    auto reader = TRY(LineReader::open(*file));
    std::uint64_t input = 0, output = 0;
    auto unsigned_at = [](const json& obj, std::string_view key) -> std::optional<std::uint64_t> {
        auto it = obj.find(key);
        // Negative, fractional and text values are ignored and not converted.
        if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<std::uint64_t>();
    };
    for (;;) {
        auto line = reader.next();
        if (!line || !*line) break;
        if (!core::is_valid_utf8(**line)) continue;
        const json record = parse_json_line(**line);
        if (!record.is_object()) continue;
        const json& payload = payload_of(record);
        if (text_is(record, "type", "event_msg") && text_is(payload, "type", "token_count")) {
            // token_count events carry running totals: the largest is the session's.
            if (auto v = unsigned_at(payload, "input_tokens")) input = std::max(input, *v);
            if (auto v = unsigned_at(payload, "output_tokens")) output = std::max(output, *v);
        } else if (text_is(record, "type", "response_item")) {
            auto usage = payload.find("usage");
            if (usage == payload.end() || !usage->is_object()) continue;
            input += unsigned_at(*usage, "prompt_tokens").value_or(0);
            output += unsigned_at(*usage, "completion_tokens").value_or(0);
        }
    }
    // Zero in both counts is reported as no statistics, so a file without usage records looks the
    // same as one that recorded zeros.
    if (input == 0 && output == 0) return std::optional<TokenUsage>();
    return std::optional<TokenUsage>(TokenUsage{input, output, std::nullopt, std::nullopt, std::nullopt});
}

}  // namespace tarnlex::providers::codex
