// Transcript analysis commands: archive size, content search, the summary and the file changes
// of the newest transcript of a conversation's /clear chain.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "core/record_json.h"
#include "ipc/registrar.h"
#include "transcripts/analysis.h"
#include "transcripts/clear_chain.h"
#include "transcripts/content_search.h"
#include "transcripts/limits.h"
#include "transcripts/location.h"
#include "transcripts/message_archive.h"

// A place to go on from is named by the keys of the hit it follows.
namespace nlohmann {
// A hit is identified by project, session id and line number together, because a line number alone
// repeats from one transcript to the next.
template <>
struct adl_serializer<tarnlex::transcripts::claude_session_analysis::SearchPosition> {
    // These keys are in snake_case, unlike the camelCase names of the command arguments below, so
    // a caller can hand back the keys of a hit unchanged only while both spellings agree.
    static void from_json(const json& v, tarnlex::transcripts::claude_session_analysis::SearchPosition& p) {
        namespace ipc = tarnlex::ipc;
        p.project = ipc::field<std::string>(v, "project");
        p.session_id = ipc::field<std::string>(v, "session_id");
        p.line_number = ipc::field<std::uint64_t>(v, "line_number");
    }
};
}  // namespace nlohmann

namespace tarnlex::commands {

using namespace ipc::params;
using startup::AppState;
namespace analysis = transcripts::claude_session_analysis;
namespace cs = transcripts::claude_sessions;

namespace {

// The newest transcript of the chain that still exists, after resolving (and archiving) it.
Fallible<std::filesystem::path> latest_transcript(database::Database& db, const std::string& project, const std::string& id) {
    // If the Claude directory can't be found, TRY returns that error here, before the database or
    // the chain is looked at.
    auto projects = TRY(cs::existing_claude_dir()) / "projects";
    return cs::locate_chain_transcript(db, projects, project, id);
}

struct ArchiveInfo {
    std::uint32_t archived_count = 0;
    bool has_archive = false;
};
// The pointer is only a type tag: it is unnamed and never read. A new member of ArchiveInfo stays
// out of the reply until it is listed here too.
constexpr auto fields_of(const ArchiveInfo*) {
    return std::tuple{core::field("archived_count", &ArchiveInfo::archived_count),
                      core::field("has_archive", &ArchiveInfo::has_archive)};
}

}  // namespace

void register_session_analysis_commands(ipc::Registrar& reg) {
    reg.async("get_archive_info", args(db(), str("claudeSessionId")),
              [](database::Database& db, const std::string& id) -> Fallible<nlohmann::ordered_json> {
                  auto count = TRY(cs::count_archived_messages(db, id));
                  // Having no archive is an ordinary answer, not an error: a count of 0 replies
                  // with has_archive false, a count of 3 with true.
                  return core::record_json(ArchiveInfo{count, count > 0});
              });
    reg.async("search_sessions_content",
              args(str("query"), opt_usize("maxResults"), opt_record<analysis::SearchPosition>("after", "SearchPosition")),
              [](const std::string& query, std::optional<std::size_t> max,
                 const std::optional<analysis::SearchPosition>& after) {
                  // Only an absent maxResults takes the default. An explicit 0 is passed on as 0,
                  // because value_or does not look at the number.
                  return analysis::search_transcripts(query, max.value_or(transcripts::limits::kSearchDefaultResults), after);
              });
    reg.async("generate_session_summary", args(db(), str("projectPath"), str("claudeSessionId")),
              [](database::Database& db, const std::string& project, const std::string& id) -> Fallible<analysis::SessionSummary> {
                  // The chain is resolved anew on every call, so a summary follows the
                  // conversation to a newer transcript. If no transcript is located, the inner TRY
                  // returns before any analysis starts.
                  return analysis::analyze_session(TRY(latest_transcript(db, project, id)));
              });
    reg.async("get_session_file_changes", args(db(), str("projectPath"), str("claudeSessionId")),
              [](database::Database& db, const std::string& project, const std::string& id) -> Fallible<analysis::SessionFileChanges> {
                  // Uses the same lookup as the summary, so both commands describe the same
                  // transcript as long as the chain has not moved on between the two calls.
                  return analysis::collect_file_changes(TRY(latest_transcript(db, project, id)));
              });
}

}  // namespace tarnlex::commands
