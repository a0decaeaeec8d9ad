/*
 * Reads OpenCode's SQLite database to list, search, export and total up its sessions, without
 * writing to it. Functions that query it open a connection of their own through open_database, so
 * they share no state and can be called in any order. Listing, lookup, totals and search treat a
 * database that cannot be opened as holding nothing, whereas read_messages, and the Markdown
 * export built on it, return the error. Session fields come from plain columns, but message and
 * part rows hold JSON text that is parsed here.
 */
#include "providers/opencode/session_db.h"

#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/agent_tools.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "providers/file_times.h"
#include "providers/json_lines.h"
#include "providers/limits.h"
#include "providers/opencode/opencode_provider.h"
#include "providers/text_helpers.h"

namespace fs = std::filesystem;
using nlohmann::json;
using tarnlex::database::sql::Connection;
using tarnlex::database::sql::Statement;

namespace tarnlex::providers::opencode {
namespace {

// SQL failures reach the caller as the library's own text.
AppError sql_error(const AppError& e) { return AppError::custom(e.detail()); }

// Lets a value through and rewrites an error with sql_error. It wraps database calls inside TRY,
// so that their failures leave the function in that one form.
template <class T>
Result<T> sql(Result<T> r) {
    if (!r) return std::unexpected(sql_error(r.error()));
    return r;
}

// rows_of reads these columns by position, so their order must match its indexes 0 to 5. The
// trailing space matters: callers append their WHERE clause directly. The count covers message
// rows of every role.
constexpr std::string_view kListColumns =
    "SELECT s.id, s.title, s.directory, s.time_created, s.time_updated, "
    "(SELECT COUNT(*) FROM message m WHERE m.session_id = s.id) as msg_count FROM session s ";

Result<std::vector<CliSession>> rows_of(Statement& stmt, const std::string& project_path) {
    std::vector<CliSession> rows;
    while (TRY(sql(stmt.step()))) {
        CliSession row;
        row.id = TRY(sql(stmt.get_text(0)));
        row.provider_id = core::kOpenCode;
        auto title = TRY(sql(stmt.get_optional_text(1)));
        const std::string directory = TRY(sql(stmt.get_text(2)));
        // When a project was asked for, its own spelling is reported, not the stored one, which
        // may differ in case, slashes or a trailing slash.
        row.project_path = project_path.empty() ? directory : project_path;
        row.title = std::move(title);
        row.created_at = local_time_of_millis_trunc(TRY(sql(stmt.get_i64(3))));
        row.updated_at = local_time_of_millis_trunc(TRY(sql(stmt.get_i64(4))));
        row.message_count = TRY(sql(stmt.get_u32(5)));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Joins a message's parts into one text, a newline between pieces. Text parts give their text and
// tool parts a one-line marker; other types, and parts that are not valid JSON, add nothing, so
// the result can be empty.
std::string part_content(const std::vector<std::string>& parts) {
    std::string content;
    auto append = [&](const std::string& piece) {
        if (!content.empty()) content += '\n';
        content += piece;
    };
    for (const auto& text : parts) {
        auto part = core::parse_json(text);
        if (part.is_discarded()) continue;
        if (type_is(part, "text")) {
            if (const auto* t = string_member(part, "text")) append(*t);
        } else if (type_is(part, "tool")) {
            const auto* tool = string_member(part, "tool");
            const auto* state = string_member(part, "state");
            append(fmt::format("[Tool: {} ({})]", tool ? *tool : "unknown", state ? *state : ""));
        }
    }
    return content;
}

std::optional<TokenUsage> message_tokens(const json& data) {
    const auto& tokens = member_at(data, {"tokens"});
    if (tokens.is_null()) return std::nullopt;
    // Input and output both at 0 count as no usage, even when cache counts are present. With
    // either above 0, a missing cache count stays none instead of becoming 0.
    const auto input = unsigned_member(tokens, "input").value_or(0);
    const auto output = unsigned_member(tokens, "output").value_or(0);
    if (input == 0 && output == 0) return std::nullopt;
    const auto& cache = member_at(tokens, {"cache"});
    return TokenUsage{input, output, unsigned_member(cache, "write"), unsigned_member(cache, "read"), std::nullopt};
}

}  // namespace

// Built on data_dir, so an instance with a data home of its own reads the database in that folder.
Result<fs::path> database_path() { return TRY(data_dir()) / "opencode.db"; }

// Opens the database and proves it readable before handing it out. A missing file is a not-found
// error; a file that cannot be opened or read is a custom error carrying the reason.
Result<Connection> open_database() {
    const fs::path path = TRY(database_path());
    if (!path_exists(path)) return std::unexpected(AppError::not_found(core::say("providers.opencode_db_missing", "OpenCode 数据库未找到: {path}", {path.string()})));
    // Only ever read: OpenCode owns the file and may be writing it.
    auto conn = Connection::open(path, database::sql::OpenMode::ForeignReadOnly);
    if (!conn) return std::unexpected(AppError::custom(core::say("providers.opencode_db_unopened", "无法打开 OpenCode 数据库: {reason}", {conn.error().detail()})));
    (void)conn->set_busy_timeout(limits::kToolDatabaseBusyMs);
    // SQLite opens lazily: a file that is not a database shows only at its first read.
    auto probe = conn->prepare("SELECT 1 FROM sqlite_master LIMIT 1");
    if (probe) {
        // Only a failed read counts. A database without tables returns no row here and is still
        // accepted.
        if (auto read = probe->step(); !read) probe = std::unexpected(read.error());
    }
    if (!probe) return std::unexpected(AppError::custom(core::say("providers.opencode_db_unopened", "无法打开 OpenCode 数据库: {reason}", {probe.error().detail()})));
    return conn;
}

// Picks the first line whose first word starts with "ses_" and has more after it: "  ses_abc12  My
// title" gives "ses_abc12". Headings and a bare "ses_" are passed over.
std::optional<std::string> find_session_id(std::string_view text) {
    for (auto line : split_lines(text)) {
        const std::string trimmed = core::trim(line);
        const std::string word = trimmed.substr(0, trimmed.find_first_of(" \t\r\n\f\v"));
        if (word.starts_with("ses_") && word.size() > 4) return word;
    }
    return std::nullopt;
}

// Newest sessions first, archived ones left out, up to the list limit. An empty project_path lists
// every project. Only a failure to open gives an empty list; a failing query is returned as an
// error.
Result<std::vector<CliSession>> list_sessions(const std::string& project_path) {
    auto conn = open_database();
    if (!conn) return std::vector<CliSession>{};
    // Both sides are brought to one form before comparing: backslashes become slashes and trailing
    // slashes go, so "C:\work\app\" matches "C:/work/app". NOCASE ignores case for ASCII letters
    // only.
    const std::string where =
        project_path.empty()
            ? "WHERE s.time_archived IS NULL "
            : "WHERE RTRIM(REPLACE(s.directory, '\\', '/'), '/') = RTRIM(REPLACE(?1, '\\', '/'), '/') COLLATE NOCASE "
              "AND s.time_archived IS NULL ";
    auto stmt = TRY(sql(conn->prepare(fmt::format("{}{}ORDER BY s.time_updated DESC LIMIT {}", kListColumns, where,
                                                  limits::kOpenCodeListLimit))));
    // ?1 exists only in the WHERE clause for a given project, so there is nothing to bind without
    // one.
    if (!project_path.empty()) TRY(sql(stmt.bind(1, project_path)));
    return rows_of(stmt, project_path);
}

// Has no limit, unlike list_sessions. Sessions without a folder are left out, because rows_of
// takes the project path from that column here.
Result<std::vector<CliSession>> list_all_sessions() {
    auto conn = open_database();
    if (!conn) return std::vector<CliSession>{};
    auto stmt = TRY(sql(conn->prepare(fmt::format(
        "{}WHERE s.time_archived IS NULL AND s.directory IS NOT NULL AND s.directory != '' ORDER BY s.time_updated DESC",
        kListColumns))));
    return rows_of(stmt, "");
}

// Matches the folder by the same rules as list_sessions, so both agree on which sessions belong to
// a project. Every failure, a broken query included, looks like no session.
std::optional<std::string> latest_session(const std::string& project_path) {
    auto conn = open_database();
    if (!conn) return std::nullopt;
    auto stmt = conn->prepare(
        "SELECT id FROM session WHERE RTRIM(REPLACE(directory, '\\', '/'), '/') = RTRIM(REPLACE(?1, '\\', '/'), '/') "
        "COLLATE NOCASE AND time_archived IS NULL ORDER BY time_updated DESC LIMIT 1");
    if (!stmt || !stmt->bind(1, project_path)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto id = stmt->get_text(0);
    return id ? std::optional(*id) : std::nullopt;
}

// Archived sessions count as existing, although the lists hide them. Any failure gives false.
bool session_exists(const std::string& session_ref) {
    auto conn = open_database();
    if (!conn) return false;
    auto stmt = conn->prepare("SELECT COUNT(*) > 0 FROM session WHERE id = ?1");
    if (!stmt || !stmt->bind(1, session_ref)) return false;
    auto row = stmt->step();
    if (!row || !*row) return false;
    return stmt->get_bool(0).value_or(false);
}

// Counts rows of every role, with or without content, so the number can exceed what read_messages
// returns. Any failure gives 0.
std::uint64_t count_messages(const std::string& session_ref) {
    auto conn = open_database();
    if (!conn) return 0;
    auto stmt = conn->prepare("SELECT COUNT(*) FROM message WHERE session_id = ?1");
    if (!stmt || !stmt->bind(1, session_ref)) return 0;
    auto row = stmt->step();
    if (!row || !*row) return 0;
    const auto count = stmt->get_i64(0).value_or(0);
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

// Returns the conversation oldest first, with the role "user" renamed "human". Other roles, rows
// that are not valid JSON and messages without text or tool parts are dropped. Unlike the listing
// functions, it returns an error when the database cannot be opened.
Result<std::vector<CliMessage>> read_messages(const std::string& session_ref) {
    auto conn = TRY(open_database());
    // The message rows are collected first and their statement ends with the block, so it is no
    // longer open while the loop below runs one part query per message.
    std::vector<std::pair<std::string, std::string>> rows;
    {
        auto stmt = TRY(sql(conn.prepare("SELECT m.id, m.data FROM message m WHERE m.session_id = ?1 ORDER BY m.time_created ASC")));
        TRY(sql(stmt.bind(1, session_ref)));
        while (TRY(sql(stmt.step()))) rows.emplace_back(TRY(sql(stmt.get_text(0))), TRY(sql(stmt.get_text(1))));
    }
    std::vector<CliMessage> out;
    for (const auto& [id, text] : rows) {
        auto data = core::parse_json(text);
        if (data.is_discarded()) continue;
        const auto* role = string_member(data, "role");
        if (!role || (*role != "user" && *role != "assistant")) continue;
        std::vector<std::string> parts;
        auto stmt = TRY(sql(conn.prepare("SELECT p.data FROM part p WHERE p.message_id = ?1 ORDER BY p.time_created ASC")));
        TRY(sql(stmt.bind(1, id)));
        while (TRY(sql(stmt.step()))) parts.push_back(TRY(sql(stmt.get_text(0))));
        std::string content = part_content(parts);
        if (content.empty()) continue;
        std::optional<std::string> timestamp;
        if (auto created = i64_value(member_at(data, {"time", "created"}))) timestamp = local_time_of_millis_trunc(*created);
        out.push_back(CliMessage{*role == "user" ? "human" : "assistant", std::move(content), std::move(timestamp),
                                 message_tokens(data)});
    }
    return out;
}

// Prefers the first line of the user's first text part, shortened, over the title OpenCode stored.
// The stored title is the fallback when there is no such part, its first line is blank or the
// query fails.
std::optional<std::string> session_title(const std::string& session_ref) {
    auto conn = open_database();
    if (!conn) return std::nullopt;
    std::optional<std::string> stored;
    if (auto stmt = conn->prepare("SELECT title FROM session WHERE id = ?1"); stmt && stmt->bind(1, session_ref))
        if (auto row = stmt->step(); row && *row)
            if (auto title = stmt->get_optional_text(0)) stored = *title;
    auto stmt = conn->prepare(
        "SELECT p.data FROM message m JOIN part p ON p.message_id = m.id WHERE m.session_id = ?1 AND "
        "json_extract(m.data, '$.role') = 'user' AND json_extract(p.data, '$.type') = 'text' ORDER BY m.time_created ASC "
        "LIMIT 1");
    if (stmt && stmt->bind(1, session_ref))
        if (auto row = stmt->step(); row && *row)
            if (auto text = stmt->get_text(0)) {
                auto part = core::parse_json(*text);
                if (const auto* t = string_member(part, "text"))
                    if (auto line = core::trim(first_line(*t)); !line.empty()) return truncate_title(line);
            }
    return stored;
}

// Builds the document from read_messages, so the count in its header is that of the messages
// shown, not of all rows. The two spaces before each line break in the header keep Markdown from
// joining those lines.
Result<std::string> export_markdown(const std::string& session_ref, const std::string& project_path) {
    const auto messages = TRY(read_messages(session_ref));
    const std::string title = session_title(session_ref).value_or("OpenCode Session");
    std::string md = fmt::format("# {}\n\n> **项目路径**: `{}`  \n> **会话 ID**: `{}`  \n> **消息数**: {}\n\n", title,
                                 project_path, session_ref, messages.size());
    for (const auto& m : messages)
        md += fmt::format("### {}\n\n{}\n\n", m.role == "human" ? "👨💻 User" : "🤖 Assistant", m.content);
    return md;
}

// Adds up the assistant messages. Inputs of 100 and 200, outputs of 20 and 30 and a single cache
// read of 50 give 300, 50 and 50, with cache write none because its sum is 0. No input and no
// output at all gives none.
Result<std::optional<TokenUsage>> token_stats(const std::string& session_ref) {
    auto conn = open_database();
    if (!conn) return std::optional<TokenUsage>();
    auto stmt = TRY(sql(conn->prepare(
        "SELECT m.data FROM message m WHERE m.session_id = ?1 AND json_extract(m.data, '$.role') = 'assistant'")));
    TRY(sql(stmt.bind(1, session_ref)));
    std::uint64_t input = 0, output = 0, write = 0, read = 0;
    while (TRY(sql(stmt.step()))) {
        auto data = core::parse_json(TRY(sql(stmt.get_text(0))));
        const auto& tokens = member_at(data, {"tokens"});
        if (data.is_discarded() || tokens.is_null()) continue;
        input += unsigned_member(tokens, "input").value_or(0);
        output += unsigned_member(tokens, "output").value_or(0);
        write += unsigned_member(member_at(tokens, {"cache"}), "write").value_or(0);
        read += unsigned_member(member_at(tokens, {"cache"}), "read").value_or(0);
    }
    if (input == 0 && output == 0) return std::optional<TokenUsage>();
    return std::optional<TokenUsage>(TokenUsage{input, output, write ? std::optional(write) : std::nullopt,
                                                read ? std::optional(read) : std::nullopt, std::nullopt});
}

// Searches text parts in two steps: SQL narrows the rows, then each text is checked again here.
// Newest parts come first, and a session appears once for each matching part.
Result<std::vector<ProviderSearchResult>> search(const std::string& query, std::size_t max_results) {
    std::vector<ProviderSearchResult> results;
    auto conn = open_database();
    if (!conn) return results;
    const std::string lower_query = core::unicode_lower(query);
    auto stmt = TRY(sql(conn->prepare(
        "SELECT p.session_id, p.data, s.title, s.directory FROM part p JOIN session s ON s.id = p.session_id WHERE "
        "json_extract(p.data, '$.type') = 'text' AND json_extract(p.data, '$.text') LIKE ?1 ORDER BY p.time_created DESC "
        "LIMIT ?2")));
    // The query goes into the pattern unescaped, so % and _ in it act as wildcards and let extra
    // rows through: "a_b" also fetches "axb". The find below keeps only texts that really contain
    // the query.
    TRY(sql(stmt.bind(1, fmt::format("%{}%", query))));
    // Capped before the cast, since a larger value would turn negative and SQLite takes a negative
    // LIMIT as no limit.
    TRY(sql(stmt.bind(2, static_cast<std::int64_t>(std::min<std::size_t>(max_results, std::numeric_limits<std::int64_t>::max())))));
    while (TRY(sql(stmt.step()))) {
        auto id = stmt.get_text(0);
        auto text = stmt.get_text(1);
        auto title = stmt.get_optional_text(2);
        auto directory = stmt.get_text(3);
        // A row with an unreadable column is skipped, so it does not cost the caller the other
        // results.
        if (!id || !text || !title || !directory) continue;
        auto part = core::parse_json(*text);
        const auto* t = string_member(part, "text");
        if (!t || core::unicode_lower(*t).find(lower_query) == std::string::npos) continue;
        results.push_back(ProviderSearchResult{*id, std::string(core::kOpenCode), *directory, *title, excerpt(*t, lower_query), "", std::nullopt});
    }
    return results;
}

}  // namespace tarnlex::providers::opencode
