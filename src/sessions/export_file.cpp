/*
 * Turns stored sessions into JSON export files and turns such files back into sessions. An export
 * fetches the rows, passes them through read_export_messages, which adds the transcript and its
 * counts, then puts a head in front and hands the result to write_export. An import parses one
 * file at a time, splits it into entries and gives them to import_entry, which writes the
 * transcript before it inserts the row that refers to it. The fields_of overloads supply the JSON
 * keys for export, while the import looks keys up by literal name. One SessionsImport gathers the
 * outcome across the files of a call.
 */
#include "sessions/export_file.h"

#include <chrono>
#include <ctime>
#include <fmt/format.h>

#include "core/agent_tools.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/local_time.h"
#include "core/private_temp.h"
#include "core/record_copy.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/uuid.h"
#include "sessions/session_edits.h"
#include "sessions/session_store.h"
#include "transcripts/location.h"
#include "transcripts/session_export.h"
#include "transcripts/transcript_reader.h"

namespace fs = std::filesystem;

namespace tarnlex::sessions {

// The pointer only selects the overload and is not read through. The return type is deduced, so
// the definition has to come before the code that uses it. import_entry looks up title,
// project_path, provider_id, cli_args and color under these exact keys: a key renamed here alone
// would no longer be found on import, and the value would fall back to a default or stay absent.
constexpr auto fields_of(const ExportedSession*) {
    using S = ExportedSession;
    using core::field;
    return std::tuple{field("title", &S::title),       field("project_path", &S::project_path),
                      field("provider_id", &S::provider_id), field("cli_args", &S::cli_args),
                      field("color", &S::color),       field("is_favorite", &S::is_favorite),
                      field("created_at", &S::created_at), field("updated_at", &S::updated_at)};
}
constexpr auto fields_of(const SessionExportStats*) {
    using S = SessionExportStats;
    return std::tuple{core::field("message_count", &S::message_count), core::field("human_count", &S::human_count),
                      core::field("assistant_count", &S::assistant_count)};
}
constexpr auto fields_of(const SingleSessionExport*) {
    using E = SingleSessionExport;
    return std::tuple{core::field("session", &E::session), core::field("messages", &E::messages),
                      core::field("stats", &E::stats)};
}

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// What both export files open with.
struct ExportHead {
    std::string version = "1.0";
    std::string export_tool = "Tarnlex";
    // Empty until the export functions set it, after the transcripts have been read.
    std::string export_time;
};
// Separate from the fields_of overloads so that both file types can put the same head in front of
// their own fields.
constexpr auto head_fields() {
    using H = ExportHead;
    return std::tuple{core::field("version", &H::version), core::field("export_tool", &H::export_tool),
                      core::field("export_time", &H::export_time)};
}

// One session's file: the head, then the session's export.
struct SessionFile : ExportHead, SingleSessionExport {};
constexpr auto fields_of(const SessionFile*) {
    // The typed null pointer picks the overload of the base class, so a field added there reaches
    // this file too.
    return std::tuple_cat(head_fields(), fields_of(static_cast<const SingleSessionExport*>(nullptr)));
}

// A folder's file: the head, the folder, then its sessions' exports.
struct FolderFile : ExportHead {
    std::string project_path;
    // Set from sessions.size() once the list is complete, so sessions whose transcript could not
    // be read are not in it.
    std::uint64_t session_count = 0;
    std::vector<SingleSessionExport> sessions;
};
constexpr auto fields_of(const FolderFile*) {
    using F = FolderFile;
    return std::tuple_cat(head_fields(), std::tuple{core::field("project_path", &F::project_path),
                                                    core::field("session_count", &F::session_count),
                                                    core::field("sessions", &F::sessions)});
}

// The text is built completely before the file is touched: when serialising throws, the exception
// becomes an error result and whatever was at save_path stays as it was.
Result<void> write_export(const ordered_json& file, const std::string& save_path) {
    std::string text;
    try {
        text = core::dump_json(file, 2);
    } catch (const std::exception& e) {
        return std::unexpected(AppError::custom(core::say("sessions.export_unserialised", "序列化失败: {reason}", {e.what()})));
    }
    return core::as_result(transcripts::claude_session_export::write_export_file(save_path, text));
}

// A non-object, a missing key and a value of another type all give nullopt. An empty string counts
// as present, so a title of "" stays "" and does not get the caller's default.
std::optional<std::string> string_member(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The transcript of an imported entry as a new file in the project's transcript folder; the
// file name is a fresh id, and an existing file of that name is never replaced.
Fallible<void> write_imported_transcript(const fs::path& claude_dir, const std::string& project_path,
                                         const std::string& transcript_id, const json& entries) {
    const fs::path folder =
        claude_dir / "projects" / transcripts::claude_sessions::encode_project_dir(project_path);
    std::error_code ec;
    // A folder that already exists is not an error here; ec is set only when the folder cannot be
    // made.
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(core::say("files.folder_uncreated", "创建目录失败: {reason}", {ec.message()}));
    std::string lines;
    for (const auto& entry : entries) {
        try {
            // dump_json throws before anything is appended, so a rejected entry leaves no partial
            // line behind and the result keeps one JSON value per line.
            lines += core::dump_json(entry);
            lines += '\n';
        } catch (const std::exception&) {
            // An entry that cannot be written as JSON is left out.
        }
    }
    // Two outcomes need checking: an error means the write failed, while a false value means the
    // name was already taken and nothing was replaced.
    auto published = core::publish_private_file(folder / (transcript_id + ".jsonl"), lines);
    if (!published) return std::unexpected(core::say("sessions.jsonl_unwritten", "写入 JSONL 失败: {reason}", {published.error()}));
    if (!*published) return std::unexpected(core::say("sessions.jsonl_exists", "写入 JSONL 失败: 文件已存在"));
    return {};
}

// One entry of an import file; errors that only this entry has end up in counts.errors.
Result<void> import_entry(database::Database& db, const ClaudeDirFn& claude_dir, const json& entry,
                          const std::optional<std::string>& target, SessionsImport& counts) {
    // An entry without a "session" member is read as the session itself. Both branches are lvalues
    // of the same type, so this binds to the parsed document without copying it.
    const json& session = entry.is_object() && entry.contains("session") ? entry["session"] : entry;
    CreateSessionInput input;
    input.title = string_member(session, "title").value_or("导入的会话");
    // A target folder given by the caller wins over the path in the file: with target "/b" and a
    // stored "/a", both the row and the transcript go to "/b".
    input.project_path = target ? target : string_member(session, "project_path");
    input.provider_id = string_member(session, "provider_id").value_or(std::string(core::kClaudeCode));
    input.cli_args = string_member(session, "cli_args");
    const auto color = string_member(session, "color");
    // Used with "return {}": the entry is recorded as failed, and the caller carries on with the
    // next one. Returning an error instead would end the whole import.
    auto fail = [&](std::string message) {
        ++counts.failed;
        counts.errors.push_back(std::move(message));
    };
    // The row and the transcript get separate fresh ids, so importing the same file twice makes
    // two independent sessions.
    auto session_id = core::new_uuid_v4();
    auto transcript_id = core::new_uuid_v4();
    if (!session_id || !transcript_id) {
        fail(core::say("sessions.db_insert_failed", "插入数据库失败: {reason}", {(session_id ? transcript_id : session_id).error().display()}));
        return {};
    }
    input.id = *session_id;
    // Stays null unless "messages" is a non-empty array; then no transcript is written and the row
    // gets no claude_session_id.
    const json* entries = nullptr;
    if (entry.is_object())
        if (auto it = entry.find("messages"); it != entry.end() && it->is_array() && !it->empty()) entries = &*it;
    if (input.project_path && entries) {
        // Failing to find the Claude folder is not particular to this entry, so it is passed up
        // and stops the import instead of being counted.
        const fs::path dir = TRY(core::as_result(claude_dir()));
        if (auto written = write_imported_transcript(dir, *input.project_path, *transcript_id, *entries); !written) {
            fail(written.error());
            return {};
        }
        // Set only after the file has been written, so the row does not name a transcript that
        // failed to be created.
        input.claude_session_id = *transcript_id;
    }
    if (auto inserted = insert_session(db, input, NewSession::Recorded); !inserted) {
        fail(core::say("sessions.db_insert_failed", "插入数据库失败: {reason}", {inserted.error().display()}));
        return {};
    }
    // The colour is applied by a separate update once the row exists. Its result is discarded, so
    // the entry counts as a success whether or not the colour was stored.
    if (color) {
        UpdateSessionInput update;
        update.color = color;
        (void)update_session_dynamic(db, *session_id, update);
    }
    ++counts.success;
    counts.imported_ids.push_back(*session_id);
    return {};
}

}  // namespace

// Without both a project path and a transcript id the messages stay empty and the counts zero,
// which is not an error. A transcript that fails to load is one: export_session_json passes it on,
// whereas the folder export skips that session.
Result<SingleSessionExport> read_export_messages(const database::Session& session, const ClaudeDirFn& claude_dir) {
    SingleSessionExport out;
    out.session = core::copy_record<ExportedSession>(session);
    if (session.project_path && session.claude_session_id) {
        const fs::path dir = TRY(core::as_result(claude_dir()));
        out.messages = TRY(core::as_result(transcripts::claude_sessions::load_transcript_values_in(
            dir, *session.project_path, *session.claude_session_id)));
    }
    for (const auto& line : out.messages) {
        // Counts lines of any type, so it can exceed the other two together: lines typed "user",
        // "assistant" and "summary" give 3 messages, 1 human and 1 assistant.
        ++out.stats.message_count;
        const std::string type = string_member(line, "type").value_or("");
        if (type == "human" || type == "user") ++out.stats.human_count;
        else if (type == "assistant") ++out.stats.assistant_count;
    }
    return out;
}

Result<std::string> export_session_json(database::Database& db, const ClaudeDirFn& claude_dir,
                                        const std::string& session_id, const std::string& save_path) {
    const auto row = TRY(get_session(db, session_id));
    if (!row) return std::unexpected(AppError::custom(core::say("sessions.missing", "会话 '{id}' 不存在", {session_id})));
    // The initialisers follow the order of the base classes, head first; swapping the bases of
    // SessionFile would break this line.
    SessionFile file{ExportHead{}, TRY(read_export_messages(*row, claude_dir))};
    file.export_time = core::local_rfc3339_now();
    TRY(write_export(core::record_json(file), save_path));
    return save_path;
}

constexpr auto fields_of(const FolderExport*) {
    using R = FolderExport;
    return std::tuple{core::field("total", &R::total), core::field("exported", &R::exported),
                      core::field("skipped", &R::skipped), core::field("output_path", &R::output_path)};
}
ordered_json to_json(const FolderExport& result) { return core::record_json(result); }
core::RecordType record_type(const FolderExport*) { return core::record_type_of<FolderExport>("FolderExport"); }

constexpr auto fields_of(const SessionsImport*) {
    using R = SessionsImport;
    return std::tuple{core::field("total", &R::total), core::field("success", &R::success),
                      core::field("failed", &R::failed), core::field("errors", &R::errors),
                      core::field("imported_ids", &R::imported_ids)};
}
ordered_json to_json(const SessionsImport& result) { return core::record_json(result); }
core::RecordType record_type(const SessionsImport*) { return core::record_type_of<SessionsImport>("SessionsImport"); }

// One unreadable session does not fail the export; only the row query and the final write can.
// With 5 rows, of which one cannot be read and another has a transcript id but no messages, the
// answer is total 5, exported 4, skipped 2.
Result<FolderExport> export_folder_sessions_json(database::Database& db, const ClaudeDirFn& claude_dir,
                                                 const std::string& project_path, const std::string& save_path) {
    const auto rows = TRY(list_folder_sessions(db, project_path));
    std::uint64_t skipped = 0;
    FolderFile file;
    for (const auto& s : rows) {
        auto single = read_export_messages(s, claude_dir);
        if (!single) {
            ++skipped;
            continue;
        }
        // Such a session is counted as skipped and still written, so exported and skipped may
        // overlap. A session that never had a transcript id is not counted. The check must come
        // before the move below, which empties the messages.
        if (single->messages.empty() && s.claude_session_id) ++skipped;
        file.sessions.push_back(std::move(*single));
    }
    file.export_time = core::local_rfc3339_now();
    file.project_path = project_path;
    file.session_count = file.sessions.size();
    TRY(write_export(core::record_json(file), save_path));
    return FolderExport{rows.size(), file.session_count, skipped, save_path};
}

// Files are handled in order and rows are inserted along the way, so an error in the second file
// leaves the sessions of the first in place, although the counts gathered so far are not returned.
Result<SessionsImport> import_sessions(database::Database& db, const ClaudeDirFn& claude_dir,
                                       const std::vector<std::string>& file_paths,
                                       const std::optional<std::string>& target_project_path) {
    SessionsImport counts;
    for (const auto& path : file_paths) {
        auto text = core::read_file(path, core::limits::kTranscriptReadMaxBytes);
        if (!text) return std::unexpected(AppError::custom(core::say("sessions.file_unread", "读取文件 {path} 失败: {reason}", {path, text.error().message()})));
        json doc;
        try {
            doc = core::parse_json_or_throw(*text);
        } catch (const std::exception& e) {
            return std::unexpected(AppError::custom(core::say("sessions.bad_json", "解析 JSON 失败: {reason}", {e.what()})));
        }
        // Points into doc instead of copying the entries; doc must stay alive and unchanged until
        // the loop below is done.
        std::vector<const json*> entries;
        if (doc.is_object() && doc.contains("sessions") && doc["sessions"].is_array())
            for (const auto& e : doc["sessions"]) entries.push_back(&e);
        else
            entries.push_back(&doc);
        for (const json* entry : entries) {
            // Counted before the entry is tried. import_entry then adds one success or one
            // failure, so on a normal return total equals success plus failed.
            ++counts.total;
            TRY(import_entry(db, claude_dir, *entry, target_project_path, counts));
        }
    }
    return counts;
}

}  // namespace tarnlex::sessions
