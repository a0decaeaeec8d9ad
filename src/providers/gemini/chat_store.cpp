/*
 * Finds, reads and summarises Gemini chat files. A lookup for a known project goes straight to its
 * hash folder, while a lookup by session id walks the chats folder of every project. Each file is
 * parsed by read_chat_file and then picked apart by helpers that answer null or none when a field
 * is missing or has the wrong type. No index is kept, so every call reads the disk again. A hash
 * can't be turned back into a path, which is why discover_sessions takes the known paths and
 * hashes those to label its rows.
 */
#include "providers/gemini/chat_store.h"

#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/agent_tools.h"
#include "core/file_kind.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "providers/file_times.h"
#include "providers/json_lines.h"
#include "providers/limits.h"
#include "providers/session_listing.h"
#include "providers/text_helpers.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::providers::gemini {
namespace {

// EVP_Digest stores the digest length in len, 32 bytes for SHA-256, which gives 64 lower-case hex
// digits. The two-digit format keeps leading zeros: byte 10 becomes "0a", and a plain "a" would
// shorten the name and miss the folder.
std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// A drive prefix or one backslash is enough, so both "C:/work" and "work\app" take the Windows
// branch of project_hash.
bool is_windows_path(std::string_view path) {
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return drive || path.find('\\') != std::string_view::npos;
}

// The "*.json" entries of one chats folder, in listing order (none when it cannot be listed).
void collect_json_files(const fs::path& chats, std::vector<fs::path>& out) {
    std::error_code ec;
    // The error_code forms don't throw. A failure in the middle ends the loop and keeps the
    // entries collected so far.
    for (fs::directory_iterator it(chats, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".json") out.push_back(it->path());
}

// The result points into chat, so chat has to outlive every use of it.
const json* messages_of(const json& chat) {
    if (!chat.is_object()) return nullptr;
    auto it = chat.find("messages");
    return it != chat.end() && it->is_array() ? &*it : nullptr;
}

// Decides both who spoke and whether a message counts at all. Types other than these four give
// none, and the callers leave such messages out of counts and transcripts.
std::optional<std::string> role_of(const json& message) {
    const auto* type = string_member(message, "type");
    if (!type) return std::nullopt;
    if (*type == "user") return std::string("human");
    if (*type == "gemini" || *type == "assistant" || *type == "model") return std::string("assistant");
    return std::nullopt;
}

std::optional<std::string> timestamp_of(const json& message) {
    if (const auto* ts = string_member(message, "timestamp")) return *ts;
    return std::nullopt;
}

// Title and count come from the parsed chat, the times from the file itself. The caller supplies
// id and project path because it has already checked the one and knows the other.
CliSession session_row(const json& chat, const fs::path& file, std::string id, std::string project_path) {
    CliSession row;
    row.id = std::move(id);
    row.provider_id = core::kGemini;
    row.project_path = std::move(project_path);
    row.title = first_user_message(chat);
    row.updated_at = local_time_or_empty(file_modified_time(file));
    row.created_at = local_time_or_empty(file_created_time(file));
    row.message_count = count_chat_messages(chat);
    row.file_path = core::lossy_utf8(file.string());
    return row;
}

}  // namespace

Result<fs::path> tmp_root() { return TRY(core::as_result(workspace::gemini_home())) / "tmp"; }

std::string project_hash(std::string_view project_path) {
    // The digest depends on every byte, so any difference in spelling leads to another folder. On
    // this branch "/home/a/app/" is hashed as "/home/a/app", and "/" stays "/".
    std::string path = core::trim(project_path);
    if (!is_windows_path(path)) {
        // The CLI hashes its project root as Node gives it: no trailing "/" except on "/" itself.
        path.resize(core::trim_trailing_slashes(path, core::SlashRoot::Keep).size());
        return sha256_hex(path);
    }
    // Slashes are turned first because the trimming loop looks only for backslashes.
    // "c:/work/app/" becomes "c:\work\app\", loses its last separator and ends as "C:\work\app".
    // For "c:/" the loop stops at the three characters of the drive root, giving "C:\".
    for (char& ch : path)
        if (ch == '/') ch = '\\';
    while (!path.empty() && path.back() == '\\' && !(path.size() == 3 && path[1] == ':')) path.pop_back();
    if (path.size() >= 2 && path[1] == ':' && path[0] >= 'a' && path[0] <= 'z') path[0] = static_cast<char>(path[0] - 'a' + 'A');
    return sha256_hex(path);
}

std::optional<json> read_chat_file(const fs::path& path) {
    auto text = core::read_file(path, core::limits::kTranscriptReadMaxBytes);
    // Text that is not UTF-8 is refused before parsing. Callers get the same none for an
    // unreadable file, bad encoding and bad JSON, and the ones that walk many files just skip it.
    if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
    auto value = core::parse_json(*text);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The result is empty when there is no "sessionId" text and the stem is not valid UTF-8. The
// listing functions and latest_session drop such chats, since nothing could refer to them later.
std::string chat_session_id(const json& chat, const fs::path& path) {
    if (const auto* id = string_member(chat, "sessionId")) return *id;
    const std::string stem = path.stem().string();
    return core::is_valid_utf8(stem) ? stem : std::string();
}

std::optional<std::string> first_user_message(const json& chat) {
    const auto* messages = messages_of(chat);
    if (!messages) return std::nullopt;
    for (const auto& message : *messages) {
        const auto* type = string_member(message, "type");
        const auto* content = string_member(message, "content");
        // A user message whose content is not a plain text is passed over, as is one whose first
        // line trims to nothing, and the next user message gets its turn.
        if (!type || *type != "user" || !content) continue;
        if (auto line = core::trim(first_line(*content)); !line.empty()) return truncate_title(line);
    }
    return std::nullopt;
}

// Goes by type alone, so the count can be higher than the number of messages read_messages
// returns, which also needs non-empty text content.
std::uint32_t count_chat_messages(const json& chat) {
    const auto* messages = messages_of(chat);
    if (!messages) return 0;
    std::uint32_t count = 0;
    for (const auto& message : *messages)
        if (role_of(message)) ++count;
    return count;
}

// A known project needs no scan, because its hash names the folder. A missing root or chats folder
// gives an empty list, not an error.
std::vector<fs::path> project_chat_files(const std::string& project_path) {
    if (!has_text(project_path)) return all_chat_files();
    std::vector<fs::path> files;
    auto root = tmp_root();
    if (!root) return files;
    const fs::path chats = *root / project_hash(project_path) / "chats";
    if (core::is_dir(chats)) collect_json_files(chats, files);
    return files;
}

std::vector<fs::path> all_chat_files() {
    std::vector<fs::path> files;
    auto root = tmp_root();
    if (!root) return files;
    std::error_code ec;
    for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec)) {
        // Entries under the root without a chats folder are skipped.
        const fs::path chats = it->path() / "chats";
        if (core::is_dir(chats)) collect_json_files(chats, files);
    }
    return files;
}

// Works in two passes over the same list. The exact "sessionId" match runs over all files first,
// so a chat that really carries the id wins over an earlier file whose name merely ends the right
// way. The first pass parses each file until it finds a match.
std::optional<fs::path> find_chat_file(const std::string& session_ref) {
    const auto files = all_chat_files();
    for (const auto& file : files) {
        auto chat = read_chat_file(file);
        if (!chat) continue;
        if (const auto* id = string_member(*chat, "sessionId"); id && *id == session_ref) return file;
    }
    // Gemini names a chat file after the first part of its session id.
    const std::string short_id = session_ref.substr(0, session_ref.find('-'));
    // Every stem ends with an empty text, so without this check an empty ref, or one starting with
    // "-", would match the first file.
    if (short_id.empty()) return std::nullopt;
    for (const auto& file : files)
        if (file.stem().string().ends_with(short_id)) return file;
    return std::nullopt;
}

Result<std::vector<CliSession>> list_sessions(const std::string& project_path) {
    std::vector<CliSession> rows;
    for (const auto& file : project_chat_files(project_path)) {
        auto chat = read_chat_file(file);
        if (!chat) continue;
        std::string id = chat_session_id(*chat, file);
        if (id.empty()) continue;
        // Rows carry the project path as the caller wrote it, not the normalised form that was
        // hashed.
        rows.push_back(session_row(*chat, file, std::move(id), project_path));
    }
    sort_newest_first(rows);
    // Cutting after the sort keeps the newest rows; cutting before it would keep whatever the
    // folder listed first.
    if (rows.size() > limits::kProjectListLimit) rows.resize(limits::kProjectListLimit);
    return rows;
}

Result<std::vector<CliSession>> discover_sessions(const std::vector<std::string>& known_project_paths) {
    std::vector<CliSession> rows;
    auto root = tmp_root();
    // No Gemini folder means no sessions, which is an ordinary empty result.
    if (!root || !core::is_dir(*root)) return rows;
    std::map<std::string, std::string> path_of_hash;
    // Blank paths are left out. When two spellings hash alike, emplace keeps the first one.
    for (const auto& path : known_project_paths)
        if (has_text(path)) path_of_hash.emplace(project_hash(path), path);
    std::error_code ec;
    fs::directory_iterator it(*root, ec);
    // A folder that exists but can't be opened is reported as an error. A failure later in the
    // walk only ends it, and the rows found so far are returned.
    if (ec) return std::unexpected(AppError::io(ec.message()));
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path chats = it->path() / "chats";
        if (!core::is_dir(chats)) continue;
        auto known = path_of_hash.find(it->path().filename().string());
        // A folder whose hash matches no known path still yields rows, with an empty project path.
        const std::string project = known == path_of_hash.end() ? std::string() : known->second;
        std::vector<fs::path> files;
        collect_json_files(chats, files);
        for (const auto& file : files) {
            auto chat = read_chat_file(file);
            if (!chat) continue;
            std::string id = chat_session_id(*chat, file);
            // Chats without a single recognised message are dropped here, whereas list_sessions
            // keeps them.
            if (id.empty() || count_chat_messages(*chat) == 0) continue;
            auto row = session_row(*chat, file, std::move(id), project);
            // The creation time can come back empty, and the modification time then stands in for
            // it.
            if (row.created_at.empty()) row.created_at = row.updated_at;
            rows.push_back(std::move(row));
        }
    }
    sort_newest_first(rows);
    return rows;
}

std::optional<std::string> latest_session(const std::string& project_path) {
    std::optional<std::string> best;
    std::time_t best_time = 0;
    for (const auto& file : project_chat_files(project_path)) {
        const std::time_t time = file_modified_time(file).value_or(0);
        auto chat = read_chat_file(file);
        // A chat that can't be parsed still takes part under its file stem, so the newest file can
        // win even when its content is unreadable.
        std::string id = chat ? chat_session_id(*chat, file) : file.stem().string();
        if (id.empty()) continue;
        // The first usable file is taken whatever its time, even the 0 used for an unknown one.
        // After that only a strictly newer file replaces it, so on a tie the earlier listed one
        // stays.
        if (!best || time > best_time) {
            best = std::move(id);
            best_time = time;
        }
    }
    return best;
}

Result<std::vector<CliMessage>> read_messages(const std::string& session_ref) {
    auto file = find_chat_file(session_ref);
    if (!file) return std::unexpected(AppError::not_found(core::say("providers.gemini_session_missing", "Gemini 会话 '{id}' 未找到", {session_ref})));
    auto chat = read_chat_file(*file);
    // Reachable even though the file was found, since find_chat_file can match by name alone
    // without parsing.
    if (!chat) return std::unexpected(AppError::custom(core::say("providers.gemini_session_unparsed", "Gemini 会话文件解析失败: {path}", {file->string()})));
    std::vector<CliMessage> out;
    // A chat without a messages array is a success with an empty list.
    if (const auto* messages = messages_of(*chat)) {
        for (const auto& message : *messages) {
            auto role = role_of(message);
            const auto* content = string_member(message, "content");
            if (!role || !content || content->empty()) continue;
            out.push_back(CliMessage{*role, *content, timestamp_of(message), std::nullopt});
        }
    }
    return out;
}

std::optional<std::string> session_title(const std::string& session_ref) {
    auto file = find_chat_file(session_ref);
    if (!file) return std::nullopt;
    auto chat = read_chat_file(*file);
    return chat ? first_user_message(*chat) : std::nullopt;
}

Result<std::string> export_markdown(const std::string& session_ref, const std::string& project_path) {
    auto messages = TRY(read_messages(session_ref));
    // The title lookup searches for the session again, after read_messages has already returned
    // any error. A chat without a usable user message gets the fixed title.
    const std::string title = session_title(session_ref).value_or("Gemini Session");
    std::string md = fmt::format("# {}\n\n", title);
    // The two spaces before the line break are Markdown's hard break and keep these fields on
    // separate lines.
    md += fmt::format("> **项目路径**: `{}`  \n", project_path);
    md += fmt::format("> **会话 ID**: `{}`  \n", session_ref);
    md += fmt::format("> **消息数**: {}\n\n", messages.size());
    for (const auto& m : messages)
        md += fmt::format("### {}\n\n{}\n\n", m.role == "human" ? "👨💻 User" : "🤖 Gemini", m.content);
    return md;
}

std::vector<ProviderSearchResult> search(const std::string& query, std::size_t max_results) {
    std::vector<ProviderSearchResult> results;
    // Query and content are both lower-cased, so case doesn't matter. An empty query is found at
    // position 0 and so matches each message with text content.
    const std::string lower_query = core::unicode_lower(query);
    for (const auto& file : all_chat_files()) {
        // This check stops further files from being read once the limit is reached; the one in the
        // inner loop stops within a chat. A limit of 0 returns before any file is parsed.
        if (results.size() >= max_results) break;
        auto chat = read_chat_file(file);
        if (!chat) continue;
        const auto* messages = messages_of(*chat);
        if (!messages) continue;
        const std::string id = chat_session_id(*chat, file);
        for (const auto& message : *messages) {
            if (results.size() >= max_results) break;
            const auto* content = string_member(message, "content");
            if (!content || core::unicode_lower(*content).find(lower_query) == std::string::npos) continue;
            results.push_back(ProviderSearchResult{id, std::string(core::kGemini), "", std::nullopt, excerpt(*content, lower_query), "",
                                                   timestamp_of(message)});
        }
    }
    return results;
}

std::optional<TokenUsage> token_stats(const std::string& session_ref) {
    auto file = find_chat_file(session_ref);
    if (!file) return std::nullopt;
    auto chat = read_chat_file(*file);
    if (!chat || !chat->is_object()) return std::nullopt;
    // The first of these objects that holds a known count wins, and one without any is passed over
    // for the next key.
    for (const char* key : {"usage", "tokens", "statistics"}) {
        auto it = chat->find(key);
        if (it == chat->end() || !it->is_object()) continue;
        std::optional<std::uint64_t> input, output;
        // Once a spelling has given a number the later ones are ignored. With {"tokens":
        // {"promptTokens": 1200}} the input is 1200 and the output, found under none of its names,
        // is reported as 0.
        for (const char* k : {"input_tokens", "inputTokens", "promptTokens"})
            if (!input) input = unsigned_member(*it, k);
        for (const char* k : {"output_tokens", "outputTokens", "candidatesTokens"})
            if (!output) output = unsigned_member(*it, k);
        if (input || output) return TokenUsage{input.value_or(0), output.value_or(0), std::nullopt, std::nullopt, std::nullopt};
    }
    return std::nullopt;
}

}  // namespace tarnlex::providers::gemini
