// The Claude Code transcript commands: thin declarations over the transcript area, with the
// remote halves ("remote:<host>") from the workspace area's probes over the SSH pool.
#include <chrono>

#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/reply_records.h"
#include "commands/strict_record.h"
#include "core/log.h"
#include "core/memory_release.h"
#include "core/say.h"
#include "core/text.h"
#include "database/database.h"
#include "ipc/registrar.h"
#include "ipc/runtime.h"
#include "providers/registry.h"
#include "remote/external_scan.h"
#include "remote/limits.h"
#include "sessions/external_sessions.h"
#include "sessions/remote_sync.h"
#include "ssh/pool.h"
#include "startup/app_state.h"
#include "transcripts/claude_sessions_remote.h"
#include "transcripts/listing.h"
#include "transcripts/open_transcripts.h"
#include "transcripts/live_session.h"
#include "transcripts/location.h"
#include "transcripts/repair.h"
#include "transcripts/session_export.h"
#include "transcripts/session_reading.h"
#include "transcripts/tracker_log.h"
#include "transcripts/trust.h"
#include "workspace/remote_path.h"
#include "workspace/tool_paths.h"

// Record arguments decode through the session store's strict reader; its texts reach the caller.
namespace nlohmann {
// Must come before the records<ImportExternalItem> use below, because a specialization may not
// follow the template's first implicit instantiation.
template <>
struct adl_serializer<tarnlex::sessions::ImportExternalItem>
    : tarnlex::commands::StrictRecord<tarnlex::sessions::ImportExternalItem, &tarnlex::sessions::import_external_item_from_json> {};
}  // namespace nlohmann

namespace tarnlex::commands {

using startup::AppState;
namespace cs = transcripts::claude_sessions;
namespace tracker = transcripts::claude_session_tracker;
using OptStr = std::optional<std::string>;
using ssh::SshConnectionPool;

namespace {

// Log target of the two debug lines that report a repair being skipped for a remote workspace.
constexpr std::string_view kCommandsTarget = "tarnlex_lib::commands::claude_sessions";

// The host of a remote workspace id, none for this machine.
std::optional<std::string> host_of(const OptStr& workspace_id) {
    // A missing id means this machine and is not handed to remote_host_id. For "remote:h1" the
    // host is "h1". Callers branch on whether there is a value, so a present but empty host would
    // still count as remote, except in discover_external_sessions, which tests for that.
    return workspace_id ? workspace::remote_host_id(*workspace_id) : std::nullopt;
}

// For handlers that need to know just whether the workspace is remote, not which host it is.
bool is_remote(const OptStr& workspace_id) { return host_of(workspace_id).has_value(); }

// The missing Claude folder is an error here and passes on through TRY. The projects folder itself
// is merely appended to the path, without checking that it exists.
Fallible<std::filesystem::path> projects_dir() { return TRY(cs::existing_claude_dir()) / "projects"; }

// The structured messages of a session's /clear chain, on this machine or a remote workspace's host.
Fallible<std::vector<transcripts::ChatHistoryMessage>> chat_history(database::Database& db, SshConnectionPool& pool,
                                                                    const OptStr& workspace, const std::string& project,
                                                                    const std::string& id) {
    // The remote case comes first, so that projects_dir() is not evaluated for it: a remote
    // history can be read on a machine without a Claude folder of its own. The database plays a
    // part in the local case alone.
    if (auto host = host_of(workspace)) return cs::read_remote_chat_history(pool, *host, project, id);
    return cs::read_chat_history_local(db, TRY(projects_dir()), project, id);
}

// The transcript of a session id under the projects folder, none when there is none.
Fallible<std::optional<std::filesystem::path>> local_transcript(const std::string& project, const std::string& id) {
    // Keeps two outcomes apart: no Claude folder is an error, while a session without a transcript
    // is an empty optional. The callers rely on this to answer a missing session with an empty
    // result.
    auto projects = TRY(projects_dir());
    return cs::find_session_jsonl(projects, project, id);
}

// What an export command is about, with the projects folder of the existing Claude folder.
Fallible<transcripts::claude_session_export::ExportRequest> export_request(const std::string& project,
                                                                          const std::string& id,
                                                                          const std::string& title) {
    // Filled by position; project, id and title are all strings, so a changed order would compile
    // and mix them up. The folder is looked up first, so an export without a Claude folder fails
    // before anything is written.
    return transcripts::claude_session_export::ExportRequest{TRY(projects_dir()), project, id, title};
}

// Milliseconds since the Unix epoch, so 1.5 seconds after it gives 1500. It uses the system clock
// because the value is recorded with a binding and must keep its meaning after a restart, which a
// steady clock does not give.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Many handlers share one shape: if the workspace has a remote host, ask it over the SSH pool and
// return; otherwise find the local projects folder and read there. Commands without a workspaceId
// argument, such as the exports, work on this machine's files.
void register_claude_transcript_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.sync("get_claude_home_dir", args(), []() -> Fallible<std::string> {
        auto dir = TRY(cs::existing_claude_dir());
        // The reply is a JSON string, which must be valid UTF-8, while a file name on Linux may
        // hold arbitrary bytes. Such a path is refused with a message here, before it could fail
        // when the reply is written out.
        if (core::first_invalid_utf8(dir.native())) return std::unexpected(core::say("path.not_utf8", "路径包含非 UTF-8 字符"));
        return dir.string();
    });
    reg.async("ensure_claude_project_trusted", args(str("projectPath")),
              [](const std::string& project) { return cs::ensure_project_trusted(project); });
    reg.async("list_claude_sessions", args(shared<SshConnectionPool>("pool"), opt_str("workspaceId")),
              [](SshConnectionPool& pool, const OptStr& workspace) -> Fallible<nlohmann::ordered_json> {
                  // The remote list is returned in the order list_remote_sessions gives it; the
                  // sort below is for the local list.
                  if (auto host = host_of(workspace)) return cs::to_json(TRY(cs::list_remote_sessions(pool, *host)));
                  auto sessions = TRY(cs::list_local_sessions(TRY(cs::existing_claude_dir())));
                  // Sorts in place, so it has to run before the list is turned into JSON.
                  cs::sort_sessions(sessions);
                  return cs::to_json(sessions);
              });
    reg.async("get_claude_session_title",
              args(shared<SshConnectionPool>("pool"), str("projectPath"), str("claudeSessionId"), opt_str("workspaceId")),
              [](SshConnectionPool& pool, const std::string& project, const std::string& id,
                 const OptStr& workspace) -> Fallible<OptStr> {
                  // The remote lookup goes by the session id alone; the project path is used for
                  // the local lookup.
                  if (auto host = host_of(workspace)) return cs::remote_session_title(pool, *host, id);
                  auto path = TRY(local_transcript(project, id));
                  // No transcript means no title, not an error, so the page can ask about a
                  // session that has not written anything yet.
                  if (!path) return OptStr();
                  return cs::transcript_title(*path);
              });
    reg.async("read_session_messages",
              args(db(), shared<SshConnectionPool>("pool"), opt_str("workspaceId"),
                   str("projectPath"), str("claudeSessionId")),
              [](database::Database& db, SshConnectionPool& pool, const OptStr& workspace, const std::string& project,
                 const std::string& id) -> Fallible<nlohmann::ordered_json> {
                  // Returning here skips projects_dir() below, so a remote session does not depend
                  // on a local Claude folder.
                  if (auto host = host_of(workspace))
                      return transcripts::to_json(TRY(cs::read_remote_session_messages(pool, *host, project, id)));
                  return transcripts::to_json(TRY(cs::read_session_messages_local(db, TRY(projects_dir()), project, id)));
              });
    reg.async("read_chat_history_blocks",
              args(db(), shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("projectPath"),
                   str("claudeSessionId")),
              [](database::Database& db, SshConnectionPool& pool, const OptStr& workspace, const std::string& project,
                 const std::string& id) -> Fallible<nlohmann::ordered_json> {
                  // Converts the whole history to JSON in one reply, whereas open_chat_history
                  // hands the messages to OpenTranscripts and replies with an outline.
                  return transcripts::to_json(TRY(chat_history(db, pool, workspace, project, id)));
              });
    // Uses shared_db() and not db() because the archive job below may still run after this command
    // has returned. A plain reference could then dangle; the shared pointer copied into the job
    // keeps the database alive.
    reg.async("open_chat_history",
              args(shared_db(), shared<SshConnectionPool>("pool"), shared<transcripts::OpenTranscripts>("transcripts"),
                   opt_str("workspaceId"), str("projectPath"), str("claudeSessionId")),
              [](std::shared_ptr<database::Database>& db, SshConnectionPool& pool, transcripts::OpenTranscripts& open,
                 const OptStr& workspace, const std::string& project, const std::string& id) -> Fallible<transcripts::TranscriptOutline> {
                  // A remote history is read completely and opened, and nothing is queued for
                  // archiving.
                  if (is_remote(workspace)) return open.open(TRY(chat_history(*db, pool, workspace, project, id)));
                  auto opening = TRY(cs::open_chat_history_local(*db, TRY(projects_dir()), project, id));
                  // Moves out just the body. The to_archive member is separate, so it is still
                  // intact for the test and the move below.
                  auto outline = open.open(std::move(opening.body));
                  // The archive copy of a long chain is written after the first page is on its way.
                  if (!opening.to_archive.empty())
                      ipc::spawn_blocking([db, pending = std::move(opening.to_archive)]() mutable {
                          // Runs on the job's own copies of the shared pointer and the pending
                          // messages, so it touches nothing from the finished command's stack. Its
                          // outcome does not reach the page, which already has its outline.
                          cs::archive_pending(*db, pending);
                          // The captured messages would otherwise live until the job object is
                          // destroyed. They are cleared first, so that the next call finds their
                          // memory already freed. Changing a captured value is why the lambda is
                          // mutable.
                          pending.clear();
                          core::release_freed_memory();
                      });
                  // Does not wait for the archive job, so the reply is not held up by it.
                  return outline;
              });
    reg.async("list_session_prompts", args(str("projectPath"), str("sessionId"), opt_usize("limit")),
              [](const std::string& project, const std::string& id,
                 std::optional<std::size_t> limit) -> Fallible<std::vector<transcripts::SessionMessage>> {
                  auto path = TRY(local_transcript(project, id));
                  // The empty braces are a successful empty list, so a session without a
                  // transcript simply has no prompts. A missing Claude folder has already returned
                  // as an error above.
                  if (!path) return {};
                  // The limit stays optional: a missing one goes to session_prompts as absent, not
                  // as 0.
                  return cs::session_prompts(*path, limit);
              });
    reg.async("check_claude_session_exists",
              args(shared<SshConnectionPool>("pool"), str("projectPath"), str("claudeSessionId"), opt_str("workspaceId")),
              [](SshConnectionPool& pool, const std::string& project, const std::string& id,
                 const OptStr& workspace) -> Fallible<bool> {
                  if (auto host = host_of(workspace)) return cs::remote_session_exists(pool, *host, project, id);
                  // TRY comes before has_value(), so a failed folder lookup stays an error and is
                  // not reported as "does not exist". False means that the search ran and found
                  // nothing.
                  return TRY(local_transcript(project, id)).has_value();
              });
    reg.async("sync_remote_sessions", args(db(), shared<SshConnectionPool>("pool"), str("hostId")),
              [](database::Database& db, SshConnectionPool& pool, const std::string& host) {
                  // Takes the bare host id, such as "h1", and not a workspace id like "remote:h1",
                  // so host_of is not used here.
                  return sessions::sync_remote_sessions(db, pool, host);
              })
        .command_errors();
    reg.async("discover_external_sessions",
              args(db(), shared<providers::ProviderRegistry>("registry"),
                   shared<SshConnectionPool>("pool"), opt_str("workspaceId"), opt_str("providerId")),
              [](database::Database& db, providers::ProviderRegistry& registry, SshConnectionPool& pool, const OptStr& workspace,
                 const OptStr& provider) -> Fallible<sessions::Discovery> {
                  // Besides having a host, the workspace must name a non-empty one. An id with an
                  // empty host falls through to the local discovery below.
                  if (auto host = host_of(workspace); host && !host->empty()) {
                      // Checked before the scan, so that a host without a connection gives this
                      // clear message at once and not a failure from inside the scan.
                      if (!pool.has_connection(*host)) return std::unexpected(core::say("remote.not_connected", "远程主机未连接"));
                      // Bundles the pool, the host and the scan timeout for the callback below.
                      const remote::SessionHost on{pool, *host, remote::limits::kRemoteScanTimeout};
                      // The workspace id is rebuilt from the host, so "h1" becomes "remote:h1".
                      // The callback receives its paths from discovery_result and captures on and
                      // provider by reference, so it may be called just while this statement runs
                      // and must not be stored.
                      return core::as_message(sessions::discovery_result(
                          db, "remote:" + *host,
                          [&](const std::vector<std::string>& paths) { return remote::scan_external_sessions(on, provider, paths); }));
                  }
                  return core::as_message(sessions::discover_local_sessions(db, registry, provider));
              });
    // The items have already passed the strict reader when the lambda runs. One colour and one
    // workspace apply to the whole list, and either may be missing.
    reg.sync("import_external_sessions",
             args(db(), records<sessions::ImportExternalItem>("items", "ImportExternalItem"),
                  opt_str("color"), opt_str("workspaceId")),
             [](database::Database& db, const std::vector<sessions::ImportExternalItem>& items, const OptStr& color,
                const OptStr& workspace) -> Result<sessions::ImportedSessions> {
                 return sessions::import_external_sessions(db, items, color, workspace);
             });
    reg.async("clean_claude_session_thinking", args(str("projectPath"), str("claudeSessionId"), opt_str("workspaceId")),
              [](const std::string& project, const std::string& id, const OptStr& workspace) -> Fallible<std::uint32_t> {
                  // The remote test has to come before the lookup: the transcript lies on the
                  // host, and searching the local projects folder could fail or find an unrelated
                  // file.
                  if (is_remote(workspace)) {
                      core::log::debug(kCommandsTarget, "[remote] clean_claude_session_thinking 远程场景跳过（jsonl 在远端）");
                      return 0u;
                  }
                  auto path = TRY(local_transcript(project, id));
                  // Also 0, so the caller cannot tell a missing transcript from a remote workspace
                  // or from one with nothing to clean.
                  if (!path) return 0u;
                  return cs::clean_thinking_blocks(*path, id);
              });
    reg.async("realign_claude_session_leaf", args(str("projectPath"), str("claudeSessionId"), opt_str("workspaceId")),
              [](const std::string& project, const std::string& id, const OptStr& workspace) -> Fallible<OptStr> {
                  // The same guard as for the thinking blocks, but the skipped case answers with
                  // an empty optional and not a number.
                  if (is_remote(workspace)) {
                      core::log::debug(kCommandsTarget, "[remote] realign_claude_session_leaf 远程场景跳过（jsonl 在远端）");
                      return OptStr();
                  }
                  auto path = TRY(local_transcript(project, id));
                  // No transcript gives no leaf id and is not an error.
                  if (!path) return OptStr();
                  return cs::realign_session_leaf(*path, id);
              });
    reg.async("detect_active_claude_session",
              args(str("projectPath"), str("expectedSessionId"), i64("sinceMs"), strs("excludeIds"), opt_str("workspaceId")),
              [](const std::string& project, const std::string& expected, std::int64_t since, const Strings& exclude,
                 const OptStr& workspace) -> Fallible<OptStr> {
                  // Detection reads this machine's projects folder, so a remote workspace gets
                  // "none found" at once, without a log line.
                  if (is_remote(workspace)) return OptStr();
                  auto projects = TRY(projects_dir());
                  // The expected id, the start time in milliseconds and the excluded ids go on
                  // unchanged; the choice among candidates is made in detect_active_session.
                  return cs::detect_active_session(projects, project, expected, since, exclude);
              });
    reg.async("resolve_claude_session_chain_leaf", args(str("projectPath"), str("claudeSessionId"), opt_str("workspaceId")),
              [](const std::string& project, const std::string& id, const OptStr& workspace) -> Fallible<OptStr> {
                  // A remote chain is not followed here. The caller gets no leaf and has to go on
                  // with the id it already has.
                  if (is_remote(workspace)) return OptStr();
                  auto projects = TRY(projects_dir());
                  return cs::resolve_chain_leaf(projects, project, id);
              });
    reg.sync("get_latest_claude_session_id",
             args(shared<AppState>("state"), str("appSessionId"), opt_strs("excludeSessionId"), opt_str("workspaceId"),
                  opt_str("projectPath")),
             [](AppState& state, const std::string& app_session, const std::optional<Strings>& exclude,
                const OptStr& workspace, const OptStr& project) -> Fallible<OptStr> {
                 // Both tests come before the folder lookup, so a blank request or a remote one
                 // gives an empty answer even where that lookup would fail.
                 if (app_session.empty() || is_remote(workspace)) return OptStr();
                 // The same call as in record_claude_chat_session_binding below, so bindings are
                 // looked for in the folder they are written to. Changing one without the other
                 // would separate them.
                 auto dir = TRY(workspace::claude_config_dir());
                 // These views point into the argument strings and copy nothing. The arguments
                 // outlive the call below, but the tracker must not keep the views after it
                 // returns.
                 std::optional<std::string_view> ws, pp;
                 if (workspace) ws = *workspace;
                 if (project) pp = *project;
                 // Before set-up the log alone answers, without the stored bindings.
                 return tracker::latest_claude_session_id(state.db.get(), dir, app_session, exclude.value_or(Strings{}),
                                                          ws, pp);
             });
    reg.sync("record_claude_chat_session_binding", args(str("appSessionId"), str("claudeSessionId"), str("projectPath")),
             [](const std::string& app_session, const std::string& claude_id, const std::string& project) -> Fallible<void> {
                 auto dir = TRY(workspace::claude_config_dir());
                 // The time is taken here and not from the caller, so it reflects this machine's
                 // clock at the moment of recording.
                 return tracker::record_chat_binding(dir, app_session, claude_id, project, now_ms());
             });
    namespace ex = transcripts::claude_session_export;
    // Takes no database, unlike the full, temporary and HTML exports below: it exports a segment,
    // not the full session.
    reg.async("export_session_markdown",
              args(str("projectPath"), str("claudeSessionId"), str("sessionTitle"), str("savePath")),
              [](const std::string& project, const std::string& id, const std::string& title,
                 const std::string& save_path) -> Fallible<void> {
                  // TRY builds the request first, so if the Claude folder is missing the export
                  // function is not called and the save path stays untouched.
                  return ex::export_markdown_segment(TRY(export_request(project, id, title)), save_path);
              });
    reg.async("export_session_markdown_full",
              args(db(), str("projectPath"), str("claudeSessionId"), str("sessionTitle"),
                   str("savePath")),
              [](database::Database& db, const std::string& project, const std::string& id, const std::string& title,
                 const std::string& save_path) -> Fallible<ex::ExportFullResult> {
                  // Replies with an ExportFullResult, where the segment export above reports just
                  // success or an error.
                  return ex::export_markdown_full(db, TRY(export_request(project, id, title)), save_path);
              });
    // There is no savePath argument: the export picks the place itself and returns a string to the
    // caller.
    reg.async("export_session_markdown_temp",
              args(db(), str("projectPath"), str("claudeSessionId"), str("sessionTitle")),
              [](database::Database& db, const std::string& project, const std::string& id,
                 const std::string& title) -> Fallible<std::string> {
                  auto request = TRY(export_request(project, id, title));
                  return ex::export_markdown_temp(db, request);
              });
    reg.async("export_session_html",
              args(db(), str("projectPath"), str("claudeSessionId"), str("sessionTitle"),
                   str("savePath")),
              [](database::Database& db, const std::string& project, const std::string& id, const std::string& title,
                 const std::string& save_path) -> Fallible<void> {
                  // The request is built as for the Markdown exports, so all four formats find the
                  // session in the same way.
                  auto request = TRY(export_request(project, id, title));
                  return ex::export_html(db, request, save_path);
              });
}

}  // namespace tarnlex::commands
