/*
 * Adds Claude Code sessions found on a connected SSH host as rows of that host's workspace.
 * `sync_remote_sessions` lists the transcripts, drops the ids that already have a row, and reads
 * just the start of each new file for its working folder and title. A failed listing or id query
 * ends the sync with an error, while a problem with one file only skips that file. A skipped file
 * gets no row, so a later sync tries it again.
 */
#include "sessions/remote_sync.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/agent_tools.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "core/uuid.h"
#include "sessions/session_store.h"
#include "ssh/file_io.h"
#include "ssh/markers.h"
#include "ssh/quote.h"
#include "transcripts/remote_transcripts.h"

namespace tarnlex::sessions {
namespace {

namespace cs = transcripts::claude_sessions;

constexpr std::size_t kSyncHeadBytes = 32'768;
constexpr std::size_t kSummaryTitleChars = 60;
constexpr std::size_t kPromptTitleChars = 40;
constexpr std::string_view kNewSessionTitle = "新会话";

// One lock per host: two syncs of one host would both see a transcript as new.
std::mutex& host_sync_lock(const std::string& host_id) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    // `guard` protects only the map and is released on return. Entries are never erased and each
    // mutex sits behind a pointer, so the returned reference stays valid while other hosts are
    // added.
    std::lock_guard lock(guard);
    auto& slot = locks[host_id];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

Result<std::set<std::string>> known_transcript_ids(database::Database& db, const std::string& workspace_id) {
    auto guard = TRY(database::lock_conn(db.main()));
    // Rows without a workspace count as 'local' and so never match a remote one. There is no
    // condition on the trash, so a trashed session is still known and is not imported a second
    // time.
    auto stmt = TRY(guard->prepare("SELECT claude_session_id FROM sessions WHERE COALESCE(workspace_id, 'local') = ?1 "
                                   "AND claude_session_id IS NOT NULL"));
    TRY(stmt.bind(1, workspace_id));
    std::set<std::string> ids;
    while (TRY(stmt.step())) ids.insert(TRY(stmt.get_text(0)));
    return ids;
}

// Takes the content when it is a string, or the first text item when it is an array. An array
// without one gives nullopt, and the caller goes on to the next line.
std::optional<std::string> user_text(const nlohmann::json& line) {
    const auto message = line.find("message");
    if (message == line.end() || !message->is_object()) return std::nullopt;
    const auto content = message->find("content");
    if (content == message->end()) return std::nullopt;
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array()) return std::nullopt;
    for (const auto& item : *content) {
        if (item.is_object() && item.value("type", "") == "text" && item.contains("text") && item["text"].is_string())
            return item["text"].get<std::string>();
    }
    return std::nullopt;
}

// The first 32 KiB of a transcript; the path is one quoted word, "$HOME" left to expand.
Fallible<std::string> read_head(ssh::SshConnectionPool& pool, const std::string& host_id, const cs::RemoteTranscriptFile& file) {
    // Both names come from the host's listing and become part of a path. The test looks for ".."
    // anywhere, so a name such as "a..b" is refused too.
    if (file.project_folder.find("..") != std::string::npos || file.file_name.find("..") != std::string::npos ||
        file.file_name.find('/') != std::string::npos)
        return std::unexpected(core::say("sessions.bad_name", "非法的项目/文件名"));
    const auto path = fmt::format("{}/{}/{}", cs::kRemoteProjects.text(), file.project_folder, file.file_name);
    // With `|| true` an unreadable file gives empty output instead of a failed command; the empty
    // head then has no folder, and the sync skips it.
    auto out = TRY(ssh::exec_capture(
        pool, host_id, fmt::format("head -c {} {} 2>/dev/null || true", kSyncHeadBytes, ssh::quote_remote_path(path))));
    return std::move(out.stdout_text);
}

}  // namespace

// Looks for two things independently: the first non-empty `cwd`, and the first summary or user
// line that gives a non-blank title. They may come from different lines, so a title found early
// does not stop the search for the folder.
TranscriptHead read_transcript_head(std::string_view head) {
    TranscriptHead out{std::nullopt, std::string(kNewSessionTitle)};
    bool titled = false;
    for (auto raw : ssh::marker_lines(head)) {
        if (core::is_blank(raw)) continue;
        const auto line = core::parse_json(raw);
        // The byte limit can cut the last line in the middle, so only lines that parse to an
        // object are used.
        if (!line.is_object()) continue;
        if (!out.cwd) {
            if (auto cwd = line.find("cwd"); cwd != line.end() && cwd->is_string() && !cwd->get<std::string>().empty())
                out.cwd = cwd->get<std::string>();
        }
        if (titled) {
            if (out.cwd) break;
            continue;
        }
        const auto type_it = line.find("type");
        const std::string type = type_it != line.end() && type_it->is_string() ? type_it->get<std::string>() : "";
        if (type == "summary" && line.contains("summary") && line["summary"].is_string()) {
            // Cut first and trimmed after, so the title may be shorter than 60 characters; a blank
            // result leaves the search open.
            auto title = core::trim(core::utf8_prefix(line["summary"].get<std::string>(), kSummaryTitleChars));
            if (!title.empty()) {
                out.title = std::move(title);
                titled = true;
            }
        } else if (type == "user") {
            if (auto text = user_text(line)) {
                // Trimmed before the cut, so leading blank lines in a request do not use up the 40
                // characters.
                auto trimmed = core::trim(*text);
                if (!trimmed.empty()) {
                    out.title = std::string(core::utf8_prefix(trimmed, kPromptTitleChars));
                    titled = true;
                }
            }
        }
        if (titled && out.cwd) break;
    }
    return out;
}

Result<std::uint32_t> sync_remote_sessions(database::Database& db, ssh::SshConnectionPool& pool,
                                           const std::string& host_id) {
    // A host that is not connected is no error: nothing is added.
    if (!pool.has_connection(host_id)) return 0u;
    // Held until the end, and taken before the known ids are read, so a second sync of this host
    // sees the rows the first one added.
    std::lock_guard serial(host_sync_lock(host_id));
    // Serves both the query for known ids and the new rows; if the two differed, every sync would
    // add the same sessions again.
    const std::string workspace = "remote:" + host_id;
    const auto listing = TRY(core::as_result(cs::list_remote_claude_transcripts(pool, host_id)));
    auto known = TRY(known_transcript_ids(db, workspace));
    std::uint32_t added = 0;
    for (const auto& file : listing) {
        // The suffix is removed repeatedly, 6 characters at a time: "abc.jsonl.jsonl" gives the id
        // "abc".
        std::string id = file.file_name;
        if (!id.ends_with(".jsonl")) continue;
        while (id.ends_with(".jsonl")) id.resize(id.size() - 6);
        // Ids other commands could not open (they take letters, digits and "-") stay out.
        if (!cs::is_valid_session_id(id) || known.contains(id)) continue;
        auto head = read_head(pool, host_id, file);
        if (!head) continue;
        auto parsed = read_transcript_head(*head);
        // A session row needs a project folder, so a transcript whose head names none is left out.
        if (!parsed.cwd) continue;
        auto row_id = core::new_uuid_v4();
        if (!row_id) continue;
        CreateSessionInput row;
        row.id = *row_id;
        row.title = parsed.title;
        row.project_path = *parsed.cwd;
        row.claude_session_id = id;
        row.provider_id = core::kClaudeCode;
        row.has_memory = false;
        row.workspace_id = workspace;
        if (insert_session(db, row, NewSession::Recorded)) {
            ++added;
            // Two files in one listing can give the same id, for example from different project
            // folders; the first one inserted wins. A failed insert does not mark the id as known.
            known.insert(id);
        }
    }
    return added;
}

}  // namespace tarnlex::sessions
