// Claude Code status-line commands: thin declarations over statusline.
#include <chrono>

#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/reply_records.h"
#include "core/log.h"
#include "ipc/registrar.h"
#include "ssh/pool.h"
#include "statusline/context_file.h"
#include "statusline/deployment.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::commands {

void register_statusline_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using OptStr = std::optional<std::string>;
    using ssh::SshConnectionPool;
    using startup::AppState;
    using workspace::workspace_or_local;
    reg.async("get_statusline_status", args(shared<SshConnectionPool>("pool"), opt_str("workspaceId")),
              [](SshConnectionPool& pool, const OptStr& ws) {
                  // The optional workspaceId is resolved by workspace_or_local before the call, as
                  // in the other commands that take the pool.
                  return statusline::get_status(pool, workspace_or_local(ws));
              });
    reg.async("setup_statusline",
              args(db(), shared<SshConnectionPool>("pool"), boolean("enabled"), opt_bool("force"), opt_str("workspaceId")),
              [](database::Database& db, SshConnectionPool& pool, bool enabled, const std::optional<bool>& force,
                 const OptStr& ws) -> Fallible<statusline::StatusLineStatus> {
                  // Deployment comes first, and its failure ends the command before the context
                  // file is touched. An absent force counts as false. The context file is written
                  // only when enabling in a workspace that is not remote: enabling remotely or
                  // disabling anywhere skips it.
                  auto status = TRY(statusline::setup_statusline(pool, workspace_or_local(ws), enabled, force.value_or(false)));
                  // The script just deployed here reads the active profile from its context file; without
                  // it the line still shows, only without the vendor's quota.
                  if (enabled && !statusline::is_remote_workspace(ws))
                      if (auto written = statusline::write_context_file(db); !written)
                          core::log::warn("tarnlex_lib", "写入 statusLine 厂商上下文失败: {}", written.error());
                  // This is the status taken at deployment. A context file that could not be
                  // written is logged and does not change the reply.
                  return status;
              });
    reg.async("update_statusline_script", args(shared<SshConnectionPool>("pool"), opt_str("workspaceId")),
              [](SshConnectionPool& pool, const OptStr& ws) {
                  return statusline::update_script(pool, workspace_or_local(ws));
              });
    reg.async("get_claude_runtime_model", args(str("sessionId"), opt_str("workspaceId")),
              [](const std::string& session_id, const OptStr& ws) {
                  // The time since the epoch is cut to whole milliseconds, so 1.5 seconds gives
                  // 1500 and a remainder below one millisecond is dropped. Wall-clock time is used
                  // because a steady clock has no fixed epoch.
                  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch());
                  // Here the optional workspace is passed as it came, without workspace_or_local,
                  // so the callee can still tell an absent one.
                  return statusline::get_claude_runtime_model(session_id, ws, now.count());
              });
    reg.async("set_statusline_user_managed",
              args(shared<SshConnectionPool>("pool"), boolean("userManaged"), opt_str("workspaceId")),
              [](SshConnectionPool& pool, bool user_managed, const OptStr& ws) {
                  // The workspace comes before the flag in this call, the reverse of their order
                  // in args.
                  return statusline::set_user_managed(pool, workspace_or_local(ws), user_managed);
              });
    reg.async("sync_statusline_context", args(db()), [](database::Database& db) -> Fallible<void> {
        // A failed write is the command's own error here, while setup_statusline only logs it.
        return statusline::write_context_file(db);
    });
}

}  // namespace tarnlex::commands
