/*
 * Brings the application up by running a fixed list of stages over one SetupContext. Later stages
 * dereference what earlier ones left there without checking it (the instance, the database, the
 * tool folders), so the list cannot be reordered freely. Stage 6 gathers the results into
 * AppState, stage 7 registers it and the shared services, and stage 8 starts the threads and
 * periodic jobs. A fatal failure ends the run at once, while smaller troubles are logged and
 * passed over.
 */
#include "startup/setup.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_logs.h"
#include "core/home_dir.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"
#include "database/database.h"
#include "ipc/diagnostics_state.h"
#include "ipc/events.h"
#include "ipc/mainthread_health.h"
#include "ipc/shared_objects.h"
#include "project_task/runtime.h"
#include "providers/registry.h"
#include "pty/backend_choice.h"
#include "secrets/private_files.h"
#include "secrets/startup_sealing.h"
#include "ssh/pool.h"
#include "ssh/remote_pty.h"
#include "ssh/transfer.h"
#include "statusline/context_file.h"
#include "statusline/deployment.h"
#include "startup/claude_changes.h"
#include "startup/codex_auth_repair.h"
#include "startup/env.h"
#include "startup/housekeeping.h"
#include "startup/session_tracker.h"
#include "startup/stale_sessions.h"
#include "updater/download_state.h"

namespace fs = std::filesystem;

namespace tarnlex::startup {
namespace {

constexpr std::string_view kSetupLogTarget = "tarnlex_lib::setup";

StageResult stage_data_dir(SetupContext& ctx) {
    core::startup_log("setup 开始");
    auto dir = core::app_data_dir();
    if (!dir) return fatal(AppError::io("无法确定应用数据目录（没有 HOME 也没有 XDG_DATA_HOME）").display());
    // The session history, keys and logs live here: only the user may look inside.
    if (auto made = secrets::create_private_dirs(*dir); !made)
        return fatal(AppError::io(fmt::format("{}: {}", dir->string(), made.error().display())).display());
    if (auto narrowed = secrets::restrict_dir(*dir); !narrowed)
        core::log::warn(kSetupLogTarget, "无法把数据目录权限收紧为 0700: {}", narrowed.error().display());
    // Set only once the folder exists, so later stages can build paths on it without creating it
    // again.
    ctx.data_dir = *dir;
    core::startup_log(fmt::format("数据目录: {}", dir->string()));
    core::log::info("tarnlex_lib", "数据目录: {}", dir->string());
    return {};
}

StageResult stage_instance(SetupContext& ctx) {
    auto chosen = select_instance(ctx.data_dir, ctx.args, InstanceEnv::from_process());
    if (!chosen) return fatal(chosen.error());
    // The selection carries the instance's lock as well as its identity; the context holds that
    // lock until stage 6 moves it into AppState.
    ctx.instance = std::move(*chosen);
    return {};
}

// The folder comes first because both the secrets preparation and the database file need it.
// Sealing comes last because it works on the opened database.
StageResult stage_database(SetupContext& ctx) {
    core::startup_log("初始化数据库...");
    ctx.instance_dir = instance_dir(ctx.data_dir, ctx.instance->identity);
    if (auto made = secrets::create_private_dirs(ctx.instance_dir); !made)
        return fatal(AppError::io(fmt::format("{}: {}", ctx.instance_dir.string(), made.error().display())).display());
    if (auto narrowed = secrets::restrict_dir(ctx.instance_dir); !narrowed)
        core::log::warn(kSetupLogTarget, "无法把实例目录权限收紧为 0700: {}", narrowed.error().display());
    const auto& id = ctx.instance->identity;
    // The default instance is passed as no number at all, so it stays distinct from any numbered
    // one.
    secrets::prepare_at_start(ctx.instance_dir, ctx.data_dir, id.named ? std::optional<unsigned>(id.number) : std::nullopt);
    auto db = database::Database::open(ctx.instance_dir / database::kDatabaseFileName);
    if (!db) return fatal(db.error().display());
    ctx.db = std::move(*db);
    secrets::seal_at_start(*ctx.db);
    return {};
}

StageResult stage_tool_dirs(SetupContext& ctx) {
    core::startup_log("计算 CLI 配置目录...");
    auto home = core::home_dir();
    if (!home) return fatal("无法获取用户主目录");
    auto dirs = prepare_tool_config_dirs(*home, ctx.instance->identity);
    if (!dirs) return fatal(dirs.error());
    ctx.tool_dirs = std::move(*dirs);
    return {};
}

StageResult stage_login_repairs(SetupContext& ctx) {
    // Without a selected instance both hooks get the default's values: port offset 0 here and
    // false for the numbered flag below.
    if (ctx.install_proxies) ctx.install_proxies(ctx.instance ? ctx.instance->identity.number : 0);
    if (ctx.repair_logins && ctx.db) ctx.repair_logins(*ctx.db, ctx.instance && ctx.instance->identity.named);
    return {};
}

StageResult stage_session_tracker_and_state(SetupContext& ctx) {
    // Claude Code's settings change only once the user said yes to the first-start question.
    const bool allowed = load_claude_changes(*ctx.db).value_or(ClaudeChanges::Unasked) == ClaudeChanges::Allowed;
    install_session_tracker(ctx.tool_dirs->claude, allowed);
    if (allowed) keep_claude_changes(ctx.tool_dirs->claude);
    // Has to run before this run opens any session: the update closes every active row and cannot
    // tell a new one from a leftover.
    close_stale_sessions(*ctx.db);
    auto state = std::make_shared<startup::AppState>();
    state->db = ctx.db;
    // The two folders differ in scope: data_dir is this instance's own folder, app_data_dir the
    // root it was derived from.
    state->data_dir = ctx.instance_dir;
    state->app_data_dir = ctx.data_dir;
    state->instance = ctx.instance->identity;
    // From here AppState owns the lock. The identity in ctx.instance stays readable, but its lock
    // has been moved from.
    state->instance_lock = std::move(ctx.instance->lock);
    state->tool_dirs = *ctx.tool_dirs;
    state->ssh_pool = make_ssh_pool();
    ctx.app_state = std::move(state);
    if (ctx.shared) {
        ctx.shared->manage(ctx.app_state);
        core::startup_log("全局状态注册完成");
    }
    return {};
}

StageResult stage_shared_services(SetupContext& ctx) {
    // The proxies' states were made in stage 5 with the instance's port offset (the repairs
    // there already reach them); what the user left running comes back first.
    if (ctx.restore_proxies && ctx.db) ctx.restore_proxies(*ctx.db);
    // Only makes the endpoint. The returned starter is kept because the periodic jobs it needs do
    // not exist until stage 8.
    if (ctx.make_mcp_endpoint && ctx.app_state) ctx.start_mcp_endpoint = ctx.make_mcp_endpoint(ctx);
    auto registry = std::make_shared<providers::registry::ProviderRegistry>(providers::registry::make_default_registry());
    if (ctx.shared) ctx.shared->manage(std::move(registry));
    auto chosen = pty::connect_pty_backend([](const std::string& event, const std::string& payload) {
        // Payloads arrive as text. One that parses goes out as JSON, so {"id":1} becomes an
        // object; plain text such as hello does not parse and goes out as a JSON string.
        auto value = core::parse_json(payload);
        ipc::emit(event, value.is_discarded() ? nlohmann::json(payload) : std::move(value));
    });
    ctx.pty_rpc_mode = chosen.rpc_mode;
    if (ctx.shared) {
        ctx.shared->manage(chosen.in_process);
        ctx.shared->manage(chosen.backend);
        auto task_runtime = std::make_shared<project_task::ProjectTaskRuntime>();
        // Copied into AppState before the next line moves the local pointer away, so both places
        // share one runtime.
        if (ctx.app_state) ctx.app_state->task_runtime = task_runtime;
        ctx.shared->manage(std::move(task_runtime));
        ctx.shared->manage(ipc::shared_diagnostics_state());
    }
    if (ctx.start_power_monitor) ctx.start_power_monitor();
    if (ctx.shared) {
        // Registers the pool AppState already holds rather than a second one, so both routes see
        // the same connections.
        if (ctx.app_state) ctx.shared->manage(ctx.app_state->ssh_pool);
        ctx.shared->manage(std::make_shared<ssh::remote_pty::RemotePtyManager>());
        // After the pool and the remote terminals: the gateway borrows them.
        if (ctx.install_remote_access) ctx.install_remote_access(*ctx.shared, ctx);
        ctx.shared->manage(std::make_shared<ssh::sftp::TransferRegistry>());
        ctx.shared->manage(std::make_shared<updater::UpdaterDownloadState>());
        // Called last so that everything registered above can already be found in shared.
        if (ctx.start_agent_services) ctx.start_agent_services(*ctx.shared, ctx);
    }
    core::startup_log("Provider Registry 初始化完成");
    core::log::info("tarnlex_lib", "Provider Registry 初始化完成");
    return {};
}

// The status-line script reads the active profile's vendor and the display options from here;
// written only where that script is deployed, so a start alone puts nothing in Claude Code's folder.
void write_statusline_vendor_context(const std::shared_ptr<database::Database>& db) {
    if (!db) return;
    auto paths = statusline::local_paths();
    // The error code keeps exists from throwing. This runs on a thread of its own, where an
    // escaping exception would end the process; a failed check simply counts as no script.
    std::error_code ec;
    if (!paths || !std::filesystem::exists(paths->script, ec)) return;
    if (auto written = statusline::write_context_file(*db); !written)
        core::log::warn("tarnlex_lib", "写入 statusLine 厂商上下文失败（不影响启动）: {}", written.error());
}

StageResult stage_background(SetupContext& ctx) {
    // The lambda keeps its own shared pointer, so the database stays alive until this thread is
    // done with it.
    ctx.repair_threads.emplace_back([db = ctx.db] { write_statusline_vendor_context(db); });
    ctx.repair_threads.emplace_back([] { repair_codex_auth_config(); });
    ctx.repair_threads.emplace_back([] { statusline::refresh_builtin_script(); });
    core::startup_log("setup 完成");
    ctx.periodic_jobs = std::make_unique<PeriodicJobs>();
    ctx.periodic_jobs->start(auto_clean_trash_job(ctx.db));
    // Holds what the stage 7 hooks queued. The jobs are moved out, and the clear below drops the
    // emptied entries.
    for (auto& job : ctx.background_jobs) ctx.periodic_jobs->start(std::move(job));
    ctx.background_jobs.clear();
    if (ctx.start_mcp_endpoint) ctx.start_mcp_endpoint(*ctx.periodic_jobs);
    // Only a supervisor reads the file, and it says so by naming it.
    if (auto health = env_text("TARNLEX_MAINTHREAD_HEALTH_FILE"); health && !core::trim(*health).empty())
        ipc::spawn_mainthread_health_thread(*health, ctx.health_interval);
    return {};
}

}  // namespace

void forward_host_events(ssh::SshConnectionPool& pool) {
    // The sink captures nothing, so it keeps no reference to the pool and cannot prolong its life.
    pool.set_event_sink([](std::string_view event, const std::string& host_id) { ipc::emit(event, host_id); });
}

// The sink is set before anyone else receives the pool, so no early host event goes unreported.
std::shared_ptr<ssh::SshConnectionPool> make_ssh_pool() {
    auto pool = std::make_shared<ssh::SshConnectionPool>();
    forward_host_events(*pool);
    return pool;
}

// If stage 3 fails fatally, stages 4 to 8 never run and ctx keeps what stages 1 and 2 stored. If
// it merely degrades, the reason is logged and stage 4 runs next.
Fallible<void> run_stages(const std::vector<Stage>& stages, SetupContext& ctx) {
    for (const auto& stage : stages) {
        core::startup_log(fmt::format("[setup] 阶段 {} 开始: {}", stage.number, stage.name));
        auto r = stage.run(ctx);
        if (r) {
            core::startup_log(fmt::format("[setup] 阶段 {} 完成", stage.number));
            continue;
        }
        const auto& text = r.error().error;
        if (r.error().fatal) {
            core::startup_log(fmt::format("[setup] 阶段 {} 失败（致命）: {}", stage.number, text));
            core::log::error(kSetupLogTarget, "阶段 {} ({}) 失败: {}", stage.number, stage.name, text);
            return std::unexpected(r.error().error);
        }
        core::startup_log(fmt::format("[setup] 阶段 {} 降级: {}", stage.number, text));
        core::log::warn(kSetupLogTarget, "阶段 {} ({}) 降级: {}", stage.number, stage.name, text);
    }
    return {};
}

// The position in this list decides when a stage runs; the number only appears in the logs, so a
// new stage needs both kept in step.
std::vector<Stage> setup_stages() {
    return {
        {1, "启动日志与应用数据目录", stage_data_dir},
        {2, "实例选择", stage_instance},
        {3, "实例数据目录与数据库", stage_database},
        {4, "CLI 配置目录与实例隔离", stage_tool_dirs},
        {5, "登录与工具设置修复", stage_login_repairs},
        {6, "会话追踪 hook、残留会话与全局状态", stage_session_tracker_and_state},
        {7, "Provider Registry 与共享服务", stage_shared_services},
        {8, "后台任务", stage_background},
    };
}

// Returns while the threads and jobs of stage 8 are still going. They belong to ctx, so it must
// outlive this call, and destroying it waits for the repair threads.
Fallible<void> setup_app(startup::SetupContext& ctx) { return startup::run_stages(startup::setup_stages(), ctx); }

}  // namespace tarnlex::startup
