/*
 * Reads Pi's JSONL session files and turns them into the provider's session rows, messages, token
 * totals, search results and Markdown. A session is known by the id at the end of its file name,
 * so most entry points first go through find_session_file and treat a missing file as an empty
 * answer. Summaries are built by feeding records one at a time into a SummaryState and choosing
 * the title once the input has ended. No state is kept between calls, so each call works from the
 * files as they are then.
 */
#include "providers/pi/session_store.h"

#include <ctime>
#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>

#include "core/agent_tools.h"
#include "core/say.h"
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

namespace tarnlex::providers::pi {
namespace {

// A missing or non-string role becomes empty text, which matches neither "user" nor "assistant",
// so callers need no separate check.
std::string role_of(const json& record) {
    const auto& role = member_at(record, {"message", "role"});
    return role.is_string() ? role.get<std::string>() : std::string();
}

// The two title candidates are kept apart from the summary because a session_info record may come
// after the first user message and still has to win.
struct SummaryState {
    PiSessionSummary summary;
    std::optional<std::string> name;
    std::optional<std::string> first_user_line;
};

// The first usable value of each field is kept and later ones are ignored; only message_count goes
// on growing. Records of other types change nothing.
void summarize_line(const json& record, SummaryState& s) {
    if (type_is(record, "session")) {
        if (!s.summary.cwd)
            if (const auto* cwd = string_member(record, "cwd")) s.summary.cwd = *cwd;
        // A timestamp that does not parse leaves the field empty, so a later session record can
        // still fill it.
        if (!s.summary.started_at)
            if (const auto* ts = string_member(record, "timestamp")) s.summary.started_at = local_time_of_rfc3339(*ts);
    } else if (type_is(record, "session_info")) {
        // A blank name is passed over and does not block a later one that has text.
        if (!s.name)
            if (const auto* name = string_member(record, "name"); name && has_text(*name)) s.name = core::trim(*name);
    } else if (type_is(record, "message")) {
        const std::string role = role_of(record);
        auto text = message_text(record);
        if ((role == "user" || role == "assistant") && text) ++s.summary.message_count;
        // Only the first line of a message is considered. If it is blank after trimming, the next
        // user message gets its turn.
        if (!s.first_user_line && role == "user" && text)
            if (auto line = core::trim(first_line(*text)); !line.empty()) s.first_user_line = line;
    }
}

// Builds the time part of a new file name, for example 2031-01-02T03-04-05-007Z. Hyphens replace
// the colons of a usual timestamp, since some file systems do not accept colons in names.
std::string utc_name_stamp() {
    const auto now = std::chrono::system_clock::now();
    // The remainder keeps just the milliseconds within the second; the format below pads them to
    // three digits, so 7 becomes 007.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%S", &tm);
    return fmt::format("{}-{:03}Z", text, millis);
}

}  // namespace

Result<fs::path> sessions_root() { return TRY(core::as_result(workspace::pi_agent_dir())) / "sessions"; }

// "/home/a/app" becomes "---home-a-app--" and "C:\app" becomes "--C--app--". The mapping cannot be
// reversed, because "/a/b" and "/a-b" give the same name; the real path is the cwd recorded inside
// the file.
std::string project_folder_name(std::string_view project_path) {
    std::string name(project_path);
    for (char& ch : name)
        if (ch == '/' || ch == '\\' || ch == ':') ch = '-';
    return "--" + name + "--";
}

std::optional<std::string> session_id_of_file_name(std::string_view file_name) {
    while (file_name.ends_with(".jsonl")) file_name.remove_suffix(6);
    // The last underscore is the divider, so "x_y_abc.jsonl" gives "abc" and earlier underscores
    // count as part of the prefix.
    const auto underscore = file_name.rfind('_');
    if (underscore == std::string_view::npos) return std::nullopt;
    // A name that ends in the underscore gives an empty id, not none, because substr accepts a
    // start equal to the length.
    return std::string(file_name.substr(underscore + 1));
}

// Looks in the project's own folder first and then in every folder under the root, so a session is
// still found when the given path does not lead to its folder. Not found is a successful empty
// optional; an error comes only from resolving the root.
Result<std::optional<fs::path>> find_session_file(const std::string& project_path, const std::string& session_ref) {
    const fs::path root = TRY(sessions_root());
    // An id that fails this check is reported as not found before it is compared with any file
    // name.
    if (!transcripts::claude_sessions::is_safe_session_id(session_ref)) return std::optional<fs::path>();
    // The leading underscore anchors the id: "bc" does not match "x_abc.jsonl". The start time in
    // front of it need not be known.
    const std::string suffix = "_" + session_ref + ".jsonl";
    auto search_in = [&](const fs::path& folder) -> std::optional<fs::path> {
        std::error_code ec;
        // The error_code overloads keep an unreadable folder from throwing; the loop just ends
        // without a hit. Directory order is unspecified, so with several matches any of them may
        // be returned.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().ends_with(suffix)) return it->path();
        return std::nullopt;
    };
    if (auto folder = find_project_folder(root, project_folder_name(project_path)))
        if (auto hit = search_in(*folder)) return hit;
    if (!path_exists(root)) return std::optional<fs::path>();
    auto folders = list_folders(root);
    // A failure to list the root also counts as not found here.
    if (!folders) return std::optional<fs::path>();
    for (const auto& folder : *folders)
        if (auto hit = search_in(folder)) return hit;
    return std::optional<fs::path>();
}

std::optional<std::string> message_text(const json& record) {
    return content_text(member_at(record, {"message", "content"}));
}

// A string in RFC 3339 form is converted to local time and any other string is returned unchanged.
// A value that is not a string is handed on as milliseconds.
std::optional<std::string> message_timestamp(const json& record) {
    const auto& ts = member_at(record, {"timestamp"});
    if (ts.is_string()) {
        const auto& text = ts.get_ref<const std::string&>();
        if (auto local = local_time_of_rfc3339(text)) return local;
        return text;
    }
    return local_time_of_millis_value(ts);
}

// Usage counts only when both input and output are present; cache counts and cost may each be
// absent without losing the rest.
std::optional<TokenUsage> message_usage(const json& record) {
    const auto& usage = member_at(record, {"message", "usage"});
    auto input = unsigned_member(usage, "input");
    auto output = unsigned_member(usage, "output");
    if (!input || !output) return std::nullopt;
    std::optional<double> cost;
    if (const auto& total = member_at(usage, {"cost", "total"}); total.is_number()) cost = total.get<double>();
    // Members are filled by position, and TokenUsage has cache creation before cache read, so
    // cacheWrite must come first. Swapping the two would still compile.
    return TokenUsage{*input, *output, unsigned_member(usage, "cacheWrite"), unsigned_member(usage, "cacheRead"), cost};
}

// Call this once, after the last record: a name beats the first user line, and with neither the
// title stays empty.
PiSessionSummary finished_summary(SummaryState& state) {
    const auto& candidate = state.name ? state.name : state.first_user_line;
    if (candidate) state.summary.title = transcripts::claude_sessions::command_text_of_message(*candidate);
    return state.summary;
}

PiSessionSummary read_session_summary(const fs::path& path) {
    SummaryState state;
    (void)for_each_record(path, std::nullopt, [&](const json& record) {
        summarize_line(record, state);
        return true;
    });
    return finished_summary(state);
}

// Shares its rules with the file reader, so both choose titles alike. If the text holds only the
// first lines, a name recorded later is not seen and the count covers just those lines.
PiSessionSummary session_summary_of_text(std::string_view text) {
    SummaryState state;
    for (auto line : split_lines(text)) summarize_line(parse_json_line(core::trim(line)), state);
    return finished_summary(state);
}

Result<std::vector<CliSession>> scan_sessions(const std::string& project_path, bool keep_newest_only) {
    return list_session_rows(TRY(sessions_root()), core::kPi, project_path, project_folder_name(project_path), keep_newest_only,
                             [](const fs::path& file) -> std::optional<SessionFileFacts> {
                                 auto id = session_id_of_file_name(file.filename().string());
                                 // A file whose name holds no underscore has no id and yields no
                                 // facts; its content is not read.
                                 if (!id) return std::nullopt;
                                 auto summary = read_session_summary(file);
                                 // File names can hold bytes that are not valid UTF-8, which
                                 // nlohmann::json refuses to write out, so the id is converted
                                 // first.
                                 return SessionFileFacts{core::lossy_utf8(*id), std::move(summary.cwd),
                                                         std::move(summary.title), std::move(summary.started_at),
                                                         summary.message_count};
                             });
}

Result<std::optional<std::string>> latest_session(const std::string& project_path) {
    return newest_session(TRY(sessions_root()), project_folder_name(project_path),
                          [](const fs::path& file) { return session_id_of_file_name(file.filename().string()); });
}

// An unknown session gives an empty list rather than an error, and export_markdown relies on that.
Result<std::vector<CliMessage>> read_messages(const std::string& session_ref, const std::string& project_path) {
    std::vector<CliMessage> out;
    auto file = TRY(find_session_file(project_path, session_ref));
    if (!file) return out;
    TRY(for_each_record(*file, std::nullopt, [&](const json& record) {
        // Returning true moves on to the next record, so other record types are skipped without
        // ending the read.
        if (!type_is(record, "message")) return true;
        const std::string role = role_of(record);
        auto text = message_text(record);
        // Role "user" is renamed to "human" while "assistant" is kept; messages of other roles or
        // without text are dropped.
        if ((role == "user" || role == "assistant") && text && !text->empty())
            out.push_back(CliMessage{role == "user" ? "human" : "assistant", *text, message_timestamp(record),
                                     message_usage(record)});
        return true;
    }));
    return out;
}

Result<std::optional<TokenUsage>> token_stats(const std::string& session_ref, const std::string& project_path) {
    auto file = TRY(find_session_file(project_path, session_ref));
    // No file gives an empty optional, which callers can tell apart from a usage of zero.
    if (!file) return std::optional<TokenUsage>();
    return total_usage(*file, message_usage);
}

Result<std::optional<std::string>> session_title(const std::string& session_ref, const std::string& project_path) {
    auto file = TRY(find_session_file(project_path, session_ref));
    if (!file) return std::optional<std::string>();
    return read_session_summary(*file).title;
}

// A missing session and one without any readable message end in the same error, because both reach
// this point as an empty list. The title is looked up afterwards by a second pass over the file.
Result<std::string> export_markdown(const std::string& session_ref, const std::string& project_path) {
    const auto messages = TRY(read_messages(session_ref, project_path));
    if (messages.empty()) return std::unexpected(AppError::custom(core::say("providers.nothing_to_export", "会话 {id} 没有可导出的对话内容", {session_ref})));
    const auto title = TRY(session_title(session_ref, project_path));
    std::string md = fmt::format("# {}\n\n", title.value_or("Pi 会话"));
    // The two spaces before each line end are Markdown's hard break; without them the quoted lines
    // would run together.
    md += fmt::format("> **项目路径**: `{}`  \n> **会话 ID**: `{}`  \n> **消息数**: {}\n\n---\n\n", project_path, session_ref,
                      messages.size());
    return md + markdown_sections(messages, "Pi");
}

Result<std::vector<ProviderSearchResult>> search(const std::string& query, std::size_t max_results) {
    // Several hits may fall in one file, so its summary is kept for the length of this search and
    // the file is summarized once.
    std::map<fs::path, PiSessionSummary> summaries;
    return search_session_files(
        TRY(sessions_root()), query, max_results, message_text,
        [&](const SearchHit& hit) -> std::optional<ProviderSearchResult> {
            auto id = session_id_of_file_name(hit.file.filename().string());
            if (!id) return std::nullopt;
            auto summary = summaries.find(hit.file);
            if (summary == summaries.end()) summary = summaries.emplace(hit.file, read_session_summary(hit.file)).first;
            const std::string cwd = summary->second.cwd.value_or("");
            // The recorded cwd fills both project_path and context, and is empty text if the file
            // has none.
            return ProviderSearchResult{core::lossy_utf8(*id), std::string(core::kPi), cwd, summary->second.title, hit.excerpt, cwd,
                                        message_timestamp(hit.record)};
        });
}

// Copies the session into the same folder, so the clone stays with its project.
Result<std::optional<std::string>> clone_session(const std::string& session_ref, const std::string& project_path) {
    auto source = TRY(find_session_file(project_path, session_ref));
    if (!source || !source->has_parent_path()) return std::optional<std::string>();
    const std::string new_id = TRY(core::new_uuid_v4());
    const fs::path target = source->parent_path() / fmt::format("{}_{}.jsonl", utc_name_stamp(), new_id);
    TRY(clone_jsonl(*source, target, [&](json& record) {
        // The id inside the session record must equal the one in the new file name, since lookups
        // here go by the name. Other records are left as they are.
        if (type_is(record, "session")) record["id"] = new_id;
    }));
    return std::optional<std::string>(new_id);
}

}  // namespace tarnlex::providers::pi
