/*
 * Reads the conversations that agy keeps on disk and presents them as sessions, messages, titles,
 * search hits and Markdown. A conversation is spread over two places: a JSON-lines transcript
 * under the brain folder and an SQLite file under conversations, whose protobuf blobs hold the
 * workspace and the title. Calls that cover many conversations start from enumerate, then combine
 * read_metadata and read_entries for each id. Nothing is written or cached, so each call reads the
 * files again. Damaged parts are mostly skipped, and an error is returned mainly when the tool's
 * folder cannot be determined.
 */
#include "providers/antigravity/conversation_store.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/agent_tools.h"
#include "core/files.h"
#include "core/say.h"
#include "core/text.h"
#include "database/sqlite.h"
#include "providers/file_times.h"
#include "providers/json_lines.h"
#include "providers/limits.h"
#include "providers/session_listing.h"
#include "providers/text_helpers.h"
#include "transcripts/listing.h"
#include "transcripts/location.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::providers::antigravity {
namespace {

// The step type whose payload carries the conversation's stored title.
constexpr std::int64_t kTitleStepType = 23;

// The id becomes a folder name in the path. Ids from callers must pass is_safe_session_id first,
// as read_entries and session_exists ensure; enumerate passes names it found on disk.
fs::path transcript_of(const fs::path& brain, const std::string& id) {
    return brain / id / ".system_generated" / "logs" / "transcript.jsonl";
}

// Decodes a protobuf varint: seven bits per byte, lowest group first, with the top bit meaning
// that more follow. Bytes AC 02 give 44 + (2 << 7) = 300. The result is nullopt if the data ends
// too early or if ten bytes all carry the top bit, and pos has moved on even then.
std::optional<std::uint64_t> read_varint(std::string_view data, std::size_t& pos) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64 && pos < data.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(data[pos++]);
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return value;
    }
    return std::nullopt;
}

// Transcript entries of other types are ignored when messages are read, counted or searched,
// though they still take part in a session's times.
bool is_message(const AgyTranscriptEntry& e) { return e.type == "USER_INPUT" || e.type == "PLANNER_RESPONSE"; }

std::string text_of(const AgyTranscriptEntry& e) { return e.type == "USER_INPUT" ? strip_user_input(e.content) : e.content; }

// Only the first user entry is considered. If it is blank after stripping, the result is nullopt
// and later requests are not tried.
std::optional<std::string> first_request(const std::vector<AgyTranscriptEntry>& entries) {
    for (const auto& e : entries)
        if (e.type == "USER_INPUT") {
            auto line = first_nonblank_line(strip_user_input(e.content));
            return line ? std::optional(truncate_title(*line)) : std::nullopt;
        }
    return std::nullopt;
}

// Prefers a title in Chinese, Japanese or Korean script from either source, and the stored one if
// neither has it. Stored "Fix login" with request "修复登录" gives the request; with request "fix the
// login page" it gives the stored title. If one source is missing the other is used, and if both
// are, there is no title.
std::optional<std::string> choose_title(const std::optional<ConversationMetadata>& meta,
                                        const std::vector<AgyTranscriptEntry>& entries) {
    const auto stored = meta ? meta->stored_title : std::nullopt;
    if (stored && transcripts::claude_sessions::contains_cjk(*stored)) return stored;
    auto request = first_request(entries);
    if (!request) return stored;
    if (!stored || transcripts::claude_sessions::contains_cjk(*request)) return request;
    return stored;
}

struct Conversation {
    std::string id;
    fs::path transcript;
    fs::file_time_type modified;
};

// A brain folder that cannot be opened gives an empty list, not an error, and a failure midway
// returns what was found so far. The order is whatever the file system delivers, so callers sort
// or compare for themselves.
Result<std::vector<Conversation>> enumerate() {
    const fs::path brain = TRY(brain_dir());
    std::vector<Conversation> out;
    std::error_code ec;
    for (fs::directory_iterator it(brain, ec), end; !ec && it != end; it.increment(ec)) {
        // Checks on a single entry use their own error codes. Sharing ec would let one unreadable
        // entry end the loop, since the loop condition tests it.
        std::error_code type_ec;
        const std::string id = it->path().filename().string();
        if (!it->is_directory(type_ec) || !core::is_valid_utf8(id)) continue;
        const fs::path transcript = transcript_of(brain, id);
        std::error_code stat_ec;
        if (!fs::exists(transcript, stat_ec)) continue;
        auto modified = fs::last_write_time(transcript, stat_ec);
        // If the time cannot be read, the conversation is still listed, with a default time value.
        out.push_back({id, transcript, stat_ec ? fs::file_time_type{} : modified});
    }
    return out;
}

}  // namespace

Result<fs::path> brain_dir() { return TRY(core::as_result(workspace::antigravity_cli_dir())) / "brain"; }

// Absent fields keep their defaults, but a field of the wrong type rejects the whole line. A
// step_index of 3 is accepted, while -1, 3.0 or "3" is not, because the JSON library keeps
// non-negative integers as a distinct unsigned type.
std::optional<AgyTranscriptEntry> parse_entry(std::string_view line) {
    auto value = parse_json_line(line);
    if (!value.is_object()) return std::nullopt;
    AgyTranscriptEntry e;
    if (auto it = value.find("step_index"); it != value.end()) {
        if (!it->is_number_unsigned()) return std::nullopt;
        e.step_index = it->get<std::uint64_t>();
    }
    // The pairs hold pointers into e, so one loop applies the same rule to all three text fields.
    for (auto [key, slot] : {std::pair{"type", &e.type}, {"created_at", &e.created_at}, {"content", &e.content}}) {
        auto it = value.find(key);
        if (it == value.end()) continue;
        if (!it->is_string()) return std::nullopt;
        *slot = it->get<std::string>();
    }
    return e;
}

// Keeps what the user typed and drops the wrapping the tool adds. If the closing tag is missing,
// find returns npos and substr takes everything to the end. Without an opening tag, the text is
// cut where the metadata tag starts, or kept whole if there is none.
std::string strip_user_input(std::string_view content) {
    constexpr std::string_view open = "<USER_REQUEST>", close = "</USER_REQUEST>", meta = "<ADDITIONAL_METADATA>";
    if (const auto start = content.find(open); start != std::string_view::npos) {
        auto rest = content.substr(start + open.size());
        return core::trim(rest.substr(0, rest.find(close)));
    }
    return core::trim(content.substr(0, content.find(meta)));
}

// Walks the top level of a protobuf message and returns the first length-delimited field with this
// number. A field with the right number but another wire type is stepped over. The result is a
// view into message, so it is valid only as long as those bytes are; a nested message is read by
// calling again on the result. Malformed data before the match gives nullopt.
std::optional<std::string_view> proto_field(std::string_view message, std::uint64_t number) {
    std::size_t pos = 0;
    while (pos < message.size()) {
        auto key = read_varint(message, pos);
        if (!key) return std::nullopt;
        // The low three bits hold the wire type and the rest the field number: key 0x3A is 58, so
        // wire type 2 and field 7.
        const auto wire = *key & 7;
        const auto field = *key >> 3;
        if (wire == 0) {
            if (!read_varint(message, pos)) return std::nullopt;
        } else if (wire == 1 || wire == 5) {
            const std::size_t skip = wire == 1 ? 8 : 4;
            if (message.size() - pos < skip) return std::nullopt;
            pos += skip;
        } else if (wire == 2) {
            auto length = read_varint(message, pos);
            // The length is compared with the bytes that remain, because adding a huge length to
            // pos could wrap around and pass the check.
            if (!length || *length > message.size() - pos) return std::nullopt;
            if (field == number) return message.substr(pos, *length);
            pos += *length;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> file_url_to_path(std::string_view url) {
    if (url.size() < 7 || core::ascii_lower(url.substr(0, 7)) != "file://") return std::nullopt;
    url.remove_prefix(7);
    if (core::ascii_lower(url.substr(0, 9)) == "localhost") url.remove_prefix(9);
    if (!url.starts_with('/')) return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i < url.size(); ++i) {
        // An incomplete or non-hex escape such as "%4" at the end or "%zz" is copied as it stands.
        // The casts matter because isxdigit is undefined for negative char values.
        if (url[i] == '%' && i + 2 < url.size() + 0 && std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
            path += static_cast<char>(std::stoi(std::string(url.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            path += url[i];
        }
    }
    // "/C:/Work" is a Windows drive path written as a URL path.
    if (path.size() >= 3 && path[2] == ':' && std::isalpha(static_cast<unsigned char>(path[1]))) path.erase(0, 1);
    // Escapes are decoded byte by byte, so "%E4%BD%A0" becomes one character only once all three
    // are joined, and a lone "%FF" leaves invalid text. Hence the check comes after decoding.
    if (!core::is_valid_utf8(path)) return std::nullopt;
    return path;
}

// Returns nullopt if the database or its metadata row cannot be read. Once that row is read, a
// missing workspace or title only leaves its own field empty, so callers must test each one.
std::optional<ConversationMetadata> read_metadata(const std::string& id) {
    auto base = workspace::antigravity_cli_dir();
    // The id is checked before it is built into a file name.
    if (!base || !transcripts::claude_sessions::is_safe_session_id(id)) return std::nullopt;
    const fs::path db = *base / "conversations" / (id + ".db");
    if (!path_exists(db)) return std::nullopt;
    auto conn = database::sql::Connection::open(db, database::sql::OpenMode::ForeignReadOnly);
    if (!conn || !conn->set_busy_timeout(limits::kToolDatabaseBusyMs)) return std::nullopt;
    auto stmt = conn->prepare("SELECT data FROM trajectory_metadata_blob LIMIT 1");
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto blob = stmt->get_blob(0);
    if (!blob) return std::nullopt;
    ConversationMetadata meta;
    if (auto url = proto_field(*blob, 7); url && core::is_valid_utf8(*url)) meta.workspace = file_url_to_path(*url);
    // Sorting by idx downwards takes the newest title step, so a later title replaces an earlier
    // one. Only that step is examined: if it holds no usable title, older ones are not tried.
    if (auto steps = conn->prepare("SELECT step_payload FROM steps WHERE step_type = ?1 ORDER BY idx DESC LIMIT 1");
        steps && steps->bind(1, kTitleStepType)) {
        if (auto step = steps->step(); step && *step)
            if (auto payload = steps->get_blob(0))
                if (auto nested = proto_field(*payload, 30))
                    if (auto title = proto_field(*nested, 4); title && core::is_valid_utf8(*title) && has_text(*title))
                        meta.stored_title = std::string(*title);
    }
    return meta;
}

// An unsafe id, an unreadable transcript and one without valid lines all give an empty list, so
// callers cannot tell them apart. Lines that do not parse are dropped one by one.
std::vector<AgyTranscriptEntry> read_entries(const std::string& id) {
    std::vector<AgyTranscriptEntry> entries;
    auto brain = brain_dir();
    if (!brain || !transcripts::claude_sessions::is_safe_session_id(id)) return entries;
    auto text = core::read_file(transcript_of(*brain, id), core::limits::kTranscriptReadMaxBytes);
    if (!text) return entries;
    for (auto line : split_lines(*text))
        if (auto e = parse_entry(core::trim(line))) entries.push_back(std::move(*e));
    // The sort is stable so that entries sharing a step_index keep their order in the file.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const AgyTranscriptEntry& a, const AgyTranscriptEntry& b) { return a.step_index < b.step_index; });
    return entries;
}

// With whole_store set, project_path plays no part in the filter, and any conversation with a
// non-blank workspace qualifies. Otherwise both paths are normalised before they are compared.
// Conversations without metadata are left out in both modes.
Result<std::vector<CliSession>> list_sessions(const std::string& project_path, bool whole_store) {
    const std::string key = normalize_project_path(project_path);
    std::vector<CliSession> rows;
    for (const auto& c : TRY(enumerate())) {
        auto meta = read_metadata(c.id);
        if (!meta) continue;
        if (whole_store ? !(meta->workspace && has_text(*meta->workspace))
                        : !(meta->workspace && normalize_project_path(*meta->workspace) == key))
            continue;
        // The transcript is read only after the workspace test, which spares parsing the files of
        // other projects.
        const auto entries = read_entries(c.id);
        if (entries.empty()) continue;
        CliSession row;
        row.id = c.id;
        row.provider_id = core::kAntigravity;
        // A project listing repeats the caller's own spelling of the path, even if the stored one
        // differs before normalisation.
        row.project_path = whole_store ? *meta->workspace : project_path;
        row.title = choose_title(meta, entries);
        // The entries are in step order, so the first and last supply the times, whatever their
        // type.
        row.created_at = entries.front().created_at;
        row.updated_at = entries.back().created_at;
        row.message_count = static_cast<std::uint32_t>(std::count_if(entries.begin(), entries.end(), is_message));
        row.file_path = core::lossy_utf8(c.transcript.string());
        rows.push_back(std::move(row));
    }
    sort_newest_first(rows);
    return rows;
}

// Judges by the transcript file's modification time and so never parses a transcript. No match is
// a successful empty result, not an error.
Result<std::optional<std::string>> latest_session(const std::string& project_path) {
    const std::string key = normalize_project_path(project_path);
    std::optional<std::string> best;
    fs::file_time_type best_time;
    for (const auto& c : TRY(enumerate())) {
        auto meta = read_metadata(c.id);
        if (!meta || !meta->workspace || normalize_project_path(*meta->workspace) != key) continue;
        // The first match is taken whatever its time, since best_time holds nothing useful yet. On
        // equal times the one found earlier stays.
        if (!best || c.modified > best_time) {
            best = c.id;
            best_time = c.modified;
        }
    }
    return best;
}

// An unsafe id answers false, and so does a file system failure; only an undetermined brain folder
// is an error.
Result<bool> session_exists(const std::string& id) {
    const fs::path brain = TRY(brain_dir());
    if (!transcripts::claude_sessions::is_safe_session_id(id)) return false;
    std::error_code ec;
    return fs::is_regular_file(transcript_of(brain, id), ec);
}

std::vector<CliMessage> read_messages(const std::string& id) {
    std::vector<CliMessage> out;
    for (const auto& e : read_entries(id)) {
        if (!is_message(e)) continue;
        std::string text = text_of(e);
        // Messages that are empty after stripping are left out here, while count_messages counts
        // by type alone, so its figure can be higher than the length of this list.
        if (text.empty()) continue;
        out.push_back(CliMessage{e.type == "USER_INPUT" ? "user" : "assistant", std::move(text),
                                 e.created_at.empty() ? std::nullopt : std::optional(e.created_at), std::nullopt});
    }
    return out;
}

std::uint64_t count_messages(const std::string& id) {
    const auto entries = read_entries(id);
    return static_cast<std::uint64_t>(std::count_if(entries.begin(), entries.end(), is_message));
}

std::optional<std::string> session_title(const std::string& id) { return choose_title(read_metadata(id), read_entries(id)); }

Result<std::string> export_markdown(const std::string& id) {
    const auto messages = read_messages(id);
    if (messages.empty()) return std::unexpected(AppError::custom(core::say("providers.antigravity_nothing_to_export", "Antigravity 会话 {id} 没有可导出的消息", {id})));
    // A conversation without a title is headed by its id.
    std::string md = fmt::format("# {}\n\n", session_title(id).value_or(id));
    for (const auto& m : messages) {
        const char* label = m.role == "user" ? "用户" : "Antigravity";
        md += m.timestamp ? fmt::format("## {} · {}\n\n", label, *m.timestamp) : fmt::format("## {}\n\n", label);
        md += m.content + "\n\n";
    }
    return md;
}

// Returns at most one hit per message, for the first match in it, and stops at max_results over
// all conversations. Hits follow the order of enumerate, not age. Conversations without metadata
// are searched too and get an empty workspace.
Result<std::vector<ProviderSearchResult>> search(const std::string& query, std::size_t max_results) {
    std::vector<ProviderSearchResult> results;
    if (!has_text(query)) return results;
    const std::string lower_query = core::unicode_lower(query);
    const std::size_t q = core::utf8_length(lower_query);
    for (const auto& c : TRY(enumerate())) {
        if (results.size() >= max_results) break;
        const auto meta = read_metadata(c.id);
        const auto entries = read_entries(c.id);
        const auto title = choose_title(meta, entries);
        const std::string workspace = meta && meta->workspace ? *meta->workspace : "";
        for (const auto& e : entries) {
            if (results.size() >= max_results) break;
            if (!is_message(e)) continue;
            const std::string text = core::lossy_utf8(text_of(e));
            const std::string lower = core::unicode_lower(text);
            const auto found = lower.find(lower_query);
            // find gives a byte offset, which must become a character count before it is applied
            // to the original text. In "你好 Fix" the query "fix" is found at byte 7, which is
            // character 3, so characters 3 to 6 give "Fix".
            if (found == std::string::npos) continue;
            // Case mapping keeps the number of characters, so positions carry over to the text.
            const std::size_t b = core::utf8_length(std::string_view(lower).substr(0, found));
            const std::size_t n = core::utf8_length(text);
            // Turns a range of characters into bytes by measuring two prefixes, so a cut never
            // falls inside a multi-byte character.
            auto chars = [&](std::size_t from, std::size_t to) {
                const auto begin = core::utf8_prefix(text, from).size();
                return text.substr(begin, core::utf8_prefix(text, to).size() - begin);
            };
            results.push_back(ProviderSearchResult{c.id, std::string(core::kAntigravity), workspace, title, chars(b, std::min(n, b + q)),
                                                   chars(b > 60 ? b - 60 : 0, std::min(n, b + q + 60)),
                                                   e.created_at.empty() ? std::nullopt : std::optional(e.created_at)});
        }
    }
    return results;
}

}  // namespace tarnlex::providers::antigravity
