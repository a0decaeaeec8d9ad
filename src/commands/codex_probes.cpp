// The Codex probe commands: rate limits and reset credits through the app-server (or the rollout
// files, also on remote hosts), the effort catalogue, local model detection and the resume
// precheck. Thin declarations over src/providers/codex.
#include "api_config/model_lists.h"
#include "api_config/proxy_services.h"
#include "commands/app_db.h"
#include "commands/groups.h"
#include "core/agent_tools.h"
#include "commands/reply_records.h"
#include "ipc/registrar.h"
#include "providers/codex/app_server_probe.h"
#include "providers/codex/effort_catalog.h"
#include "providers/codex/resume_precheck.h"
#include "ssh/file_io.h"
#include "ssh/pool.h"
#include "startup/app_state.h"
#include "workspace/remote_path.h"

namespace tarnlex::commands {

using ssh::SshConnectionPool;
using startup::AppState;
namespace cx = providers::codex;

namespace {

// The network-proxy environment of Codex children; none without a database.
cx::EnvVars codex_proxy_env(AppState& state) {
    // The database has to be tested first because the next line dereferences it. An empty result
    // simply means that no extra variables are given to the child.
    if (!state.db) return {};
    return api_config::proxy_services().environment->tool_child_env(*state.db, core::kCodex);
}

// Empty in two cases: no workspace was given, or the one given does not belong to a remote host.
// Callers read both as "work locally".
std::optional<std::string> remote_host_of(const std::optional<std::string>& workspace) {
    return workspace ? workspace::remote_host_id(*workspace) : std::nullopt;
}

std::int64_t unix_seconds_now() {
    // Clamped to 0 in case the system clock stands before 1970. The type is written out because
    // the literal 0 and the result of count() need not share one, and std::max could then not
    // deduce it.
    return std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

void register_codex_rate_limit_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // Two sources behind one result type: for a remote workspace the rollout files on the host,
    // otherwise the local app-server.
    reg.async("get_codex_rate_limits",
              args(opt_str("workspaceId"), shared<AppState>("state"), shared<SshConnectionPool>("pool")),
              [](const std::optional<std::string>& workspace, AppState& state,
                 SshConnectionPool& pool) -> Fallible<std::optional<cx::CodexRateLimits>> {
                  if (auto host = remote_host_of(workspace)) {
                      // Taken before the SSH call, so the time spent waiting for the host does not
                      // shift the moment the limits are judged against.
                      const std::int64_t now = unix_seconds_now();
                      auto out = TRY(ssh::exec_capture(pool, *host, cx::remote_rate_limit_script()));
                      // The script's output is split into lines and parsed on this side. A failed
                      // SSH call has already left through TRY.
                      return cx::read_rate_limits_rollout(cx::split_output_lines(out.stdout_text), now);
                  }
                  // as_message brings the probe's error into the form that this handler returns.
                  return core::as_message(cx::read_rate_limits_app_server(codex_proxy_env(state)));
              });
    // There is no remote branch here: the workspace is passed on whole, and the callee gets the
    // local proxy environment in either case.
    reg.async("consume_codex_reset_credit", args(opt_str("workspaceId"), opt_str("creditId"), shared<AppState>("state")),
              [](const std::optional<std::string>& workspace, const std::optional<std::string>& credit, AppState& state) {
                  return cx::consume_codex_reset_credit(workspace, credit, codex_proxy_env(state));
              });
}

void register_codex_catalogue_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.async("detect_local_llm_models", args(str("baseUrl"), opt_str("apiKey")),
              [](const std::string& base_url, const std::optional<std::string>& key) {
                  // A server without a key is normal for local models, so a missing key is turned
                  // into an empty one and not refused.
                  return api_config::fetch_openai_compatible_models(base_url, key.value_or(""));
              });
    reg.async("precheck_codex_resume", args(str("sessionRef")),
              [](const std::string& session_ref) { return cx::resume_precheck(session_ref); });
    reg.async("get_codex_effort_catalog", args(), [] { return cx::effort_catalog(); });
}

}  // namespace tarnlex::commands
