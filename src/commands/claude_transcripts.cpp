// The Claude Code transcript commands: thin declarations over the transcript area. Remote
// workspaces ("remote:<host>") are answered as the area says for them (nothing to do here).
#include <chrono>

#include "startup/app_state.h"
#include "commands/groups.h"
#include "api_config/claude_paths.h"
#include "core/log.h"
#include "core/text.h"
#include "database/database.h"
#include "ipc/registrar.h"
#include "transcripts/live_session.h"
#include "transcripts/listing.h"
#include "transcripts/location.h"
#include "transcripts/repair.h"
#include "transcripts/tracker_log.h"
#include "transcripts/trust.h"

namespace tarnlex::commands {

using namespace ipc::params;
using startup::AppState;
namespace cs = transcripts::claude_sessions;
namespace tracker = transcripts::claude_session_tracker;
using OptStr = std::optional<std::string>;

namespace {

constexpr std::string_view kCommandsTarget = "tarnlex_lib::commands::claude_sessions";

bool is_remote(const OptStr& workspace_id) { return workspace_id && workspace_id->starts_with("remote:"); }

Fallible<std::filesystem::path> projects_dir() { return TRY(cs::existing_claude_dir()) / "projects"; }

// The transcript of a session id under the projects folder, none when there is none.
Fallible<std::optional<std::filesystem::path>> local_transcript(const std::string& project, const std::string& id) {
    auto projects = TRY(projects_dir());
    return cs::find_session_jsonl(projects, project, id);
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void register_claude_transcripts(ipc::Registrar& reg) {
    reg.sync("get_claude_home_dir", args(), []() -> Fallible<std::string> {
        auto dir = TRY(cs::existing_claude_dir());
        if (core::first_invalid_utf8(dir.native())) return std::unexpected(std::string("路径包含非 UTF-8 字符"));
        return dir.string();
    });
    reg.async("ensure_claude_project_trusted", args(str("projectPath")),
              [](const std::string& project) { return cs::ensure_project_trusted(project); });
    reg.async("list_session_prompts", args(str("projectPath"), str("sessionId"), opt_usize("limit")),
              [](const std::string& project, const std::string& id,
                 std::optional<std::size_t> limit) -> Fallible<nlohmann::ordered_json> {
                  auto path = TRY(local_transcript(project, id));
                  if (!path) return nlohmann::ordered_json::array();
                  return transcripts::to_json(TRY(cs::session_prompts(*path, limit)));
              });
    reg.async("clean_claude_session_thinking", args(str("projectPath"), str("claudeSessionId"), opt_str("workspaceId")),
              [](const std::string& project, const std::string& id, const OptStr& workspace) -> Fallible<std::uint32_t> {
                  if (is_remote(workspace)) {
                      core::log::debug(kCommandsTarget, "[remote] clean_claude_session_thinking 远程场景跳过（jsonl 在远端）");
                      return 0u;
                  }
                  auto path = TRY(local_transcript(project, id));
                  if (!path) return 0u;
                  return cs::clean_thinking_blocks(*path, id);
              });
    reg.async("realign_claude_session_leaf", args(str("projectPath"), str("claudeSessionId"), opt_str("workspaceId")),
              [](const std::string& project, const std::string& id, const OptStr& workspace) -> Fallible<OptStr> {
                  if (is_remote(workspace)) {
                      core::log::debug(kCommandsTarget, "[remote] realign_claude_session_leaf 远程场景跳过（jsonl 在远端）");
                      return OptStr();
                  }
                  auto path = TRY(local_transcript(project, id));
                  if (!path) return OptStr();
                  return cs::realign_session_leaf(*path, id);
              });
    reg.async("detect_active_claude_session",
              args(str("projectPath"), str("expectedSessionId"), i64("sinceMs"), strs("excludeIds"), opt_str("workspaceId")),
              [](const std::string& project, const std::string& expected, std::int64_t since, const Strings& exclude,
                 const OptStr& workspace) -> Fallible<OptStr> {
                  if (is_remote(workspace)) return OptStr();
                  auto projects = TRY(projects_dir());
                  return cs::detect_active_session(projects, project, expected, since, exclude);
              });
    reg.async("resolve_claude_session_chain_leaf", args(str("projectPath"), str("claudeSessionId"), opt_str("workspaceId")),
              [](const std::string& project, const std::string& id, const OptStr& workspace) -> Fallible<OptStr> {
                  if (is_remote(workspace)) return OptStr();
                  auto projects = TRY(projects_dir());
                  return cs::resolve_chain_leaf(projects, project, id);
              });
    reg.sync("get_latest_claude_session_id",
             args(shared<AppState>("state"), str("appSessionId"), opt_strs("excludeSessionId"), opt_str("workspaceId"),
                  opt_str("projectPath")),
             [](AppState& state, const std::string& app_session, const std::optional<Strings>& exclude,
                const OptStr& workspace, const OptStr& project) -> Fallible<OptStr> {
                 if (app_session.empty() || is_remote(workspace)) return OptStr();
                 auto dir = TRY(api_config::claude_config_dir());
                 std::optional<std::string_view> ws, pp;
                 if (workspace) ws = *workspace;
                 if (project) pp = *project;
                 return tracker::latest_claude_session_id(state.db.get(), dir, app_session, exclude.value_or(Strings{}),
                                                          ws, pp);
             });
    reg.sync("record_claude_chat_session_binding", args(str("appSessionId"), str("claudeSessionId"), str("projectPath")),
             [](const std::string& app_session, const std::string& claude_id, const std::string& project) -> Fallible<void> {
                 auto dir = TRY(api_config::claude_config_dir());
                 return tracker::record_chat_binding(dir, app_session, claude_id, project, now_ms());
             });
}

}  // namespace tarnlex::commands
