#include <thread>
#include <variant>

#include "accounts/login_repairs.h"
#include "integration/client_files.h"
#include "integration/http_entries.h"
#include "integration/remote_mcp.h"
#include "api_config/claude_oauth.h"
#include "api_config/proxy_services.h"
#include "api_config/startup_sync.h"
#include "claude_settings/danger_watcher.h"
#include "codex_config/codex_proxy.h"
#include "commands/register_all.h"
#include "core/file_logs.h"
#include "core/log.h"
#include "database/database.h"
#include "database/settings.h"
#include "headless/claude_stream.h"
#include "headless/codex/service.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "ipc/gate.h"
#include "ipc/registrar.h"
#include "ipc/runtime.h"
#include "mcp_host/endpoint_setup.h"
#include "mcp_host/endpoint_state.h"
#include "mcp_host/task_tools.h"
#include "phone/gateway.h"
#include "platform/automation.h"
#include "notification/toast.h"
#include "platform/main_loop.h"
#include "platform/window.h"
#include "ipc/diagnostics_state.h"
#include "power/power_monitor.h"
#include "proxies/claude/reuse.h"
#include "proxies/services.h"
#include "quota_monitor/services.h"
#include "quotas/snapshot_job.h"
#include "shell/browser_setup.h"
#include "shell/ipc_bridge.h"
#include "shell/shell.h"
#include "transcripts/content_search.h"
#include "transcripts/limits.h"
#include "startup/monitors.h"
#include "startup/setup.h"
#include "transcripts/open_transcripts.h"
#include "tray/tray.h"
#include "voice/shortcuts.h"

namespace tarnlex::shell {
namespace {

constexpr std::string_view kRunAppLogTarget = "tarnlex_lib";

// One page call handed to the dispatcher; its answer goes back to the page on the main thread.
void deliver_to_dispatcher(ipc::Dispatcher& dispatcher, platform::IpcCall call, platform::IpcReply reply) {
    ipc::Payload args;
    if (call.raw) args = ipc::Bytes(call.body.begin(), call.body.end());
    else args = ipc::JsonText{std::move(call.body)};
    std::string name = call.command;
    ipc::Responder responder(name, [reply = std::move(reply)](ipc::Reply r) mutable {
        switch (r.kind) {
        case ipc::Reply::Kind::resolved: std::move(reply).json(std::move(r.json)); break;
        case ipc::Reply::Kind::resolved_bytes: std::move(reply).bytes(std::string(r.bytes.begin(), r.bytes.end())); break;
        case ipc::Reply::Kind::rejected: std::move(reply).reject(r.rejection_json()); break;
        }
    });
    // The main window's own view: its label is also the calling window's.
    ipc::deliver(dispatcher, ipc::Call{std::move(name), std::move(args), {call.label, call.label}, std::move(responder)});
}

}  // namespace

int run_app(int argc, char** argv) {
    // Both live for the process: commands and async tasks borrow them until it ends.
    static ipc::Dispatcher dispatcher;
    static startup::SetupContext ctx;
    static ipc::Subscription events = ipc::subscribe([](const ipc::Event& e) { shell::emit_event(e.name, e.payload); });
    ipc::Registrar registrar(dispatcher);
    commands::register_all(registrar);
    // The transcripts viewers hold open, read a page at a time.
    dispatcher.shared().manage(std::make_shared<transcripts::OpenTranscripts>());
    // Rotation, model lists and logins reach the quota monitor through this seam, from the
    // start-up repairs on.
    quota_monitor::install_quota_services();
    for (int i = 0; i < argc; ++i) {
        ctx.args.emplace_back(argv[i]);
        shell_services().arguments.emplace_back(argv[i]);
        if (i > 0 && argv[i] == kAutomationSwitch) {
            if (platform::automation_permitted_by_environment()) accept_automation();
            else core::startup_log("忽略 --automation：未设置 TARNLEX_ALLOW_AUTOMATION=1");
        }
    }
    ctx.shared = &dispatcher.shared();
    ctx.install_proxies = [](std::uint32_t port_offset) {
        proxies::install_proxy_services(port_offset);
        codex_config::install_local_codex_proxy(port_offset);
    };
    ctx.repair_logins = accounts::repair_logins_at_start;
    // Claude Code's HTTP entries name the endpoint's port and carry a token: each bind points
    // them at the port and gives them a token of this run, which dies with it (http_entries.h).
    ctx.make_mcp_endpoint = [](startup::SetupContext& c) {
        if (c.db)
            shell_services().exit_cleanups.push_back([db = c.db] {
                integration::revoke_http_entry_tokens(*db, integration::entry_name(mcp_host::is_dev_name(core::kIdentifier)));
                integration::revoke_remote_tokens(*db);
            });
        // A host's entry follows its tunnel through drops and reconnects (remote_mcp.h); the
        // windows still hear every host event.
        if (c.app_state && c.app_state->ssh_pool)
            c.app_state->ssh_pool->set_event_sink([state = c.app_state](std::string_view event, const std::string& host) {
                ipc::emit(event, host);
                ipc::spawn_blocking([state, event = std::string(event), host] {
                    if (auto ictx = integration::context_of(*state)) integration::follow_host_event(*ictx, event, host);
                });
            });
        return mcp_host::make_endpoint_at_setup(c, [](const startup::AppState& state, std::uint16_t port) {
            if (state.db) integration::renew_http_entries(*state.db, integration::entry_name(mcp_host::is_dev_name(core::kIdentifier)), port);
        });
    };
    ctx.install_remote_access = [](ipc::SharedObjects& shared, startup::SetupContext& c) {
        const auto data_dir = c.app_state ? c.app_state->data_dir : c.data_dir;
        phone::install_remote_access(shared, c.db, data_dir);
        c.background_jobs.push_back(phone::upload_cleanup_job(data_dir));
    };
    ctx.restore_proxies = [](database::Database& db) {
        // Claude Code points at the Claude proxy while the reuse switch is on and we run.
        proxies::claude::restore_reuse(db);
        shell_services().exit_cleanups.push_back([] { proxies::claude::withdraw_reuse_settings(*api_config::proxy_services().chat_proxy); });
        // The local proxies follow the active Claude Code and Codex profiles that need them.
        api_config::warm_chat_proxy(db, api_config::proxy_services());
        shell_services().exit_cleanups.push_back([&db] { api_config::restore_direct_settings(db, api_config::proxy_services()); });
        codex_config::warm_codex_proxy(db);
        shell_services().exit_cleanups.push_back([&db] { codex_config::restore_direct_codex_config(db); });
    };
    // Display off and on, sleep and resume, monitors plugged: terminals keep their geometry.
    ctx.start_power_monitor = [] { platform::post_to_main([] { power::start_power_monitor(&ipc::diagnostics_state()); }); };
    ctx.start_agent_services = [](ipc::SharedObjects& shared, startup::SetupContext& c) {
        if (!c.db || !c.app_state) return;
        // The one Codex app-server: started by the first command that needs it, supervised from
        // here on, and at exit released before anything else, its whole process group with it.
        auto codex = std::make_shared<headless::codex::CodexAppServerService>(
            c.app_state->tool_dirs.codex, headless::codex::CodexAppServerService::database_deps(c.db));
        codex->start_background();
        shared.manage(codex);
        shell_services().exit_cleanups.push_back([codex] { codex->shutdown_on_exit(); });
        // The headless Claude chats: one manager for the application, its idle reaper, and at
        // exit every chat child killed with its group.
        auto chats = std::make_shared<headless::ClaudeStreamManager>(
            c.app_state->tool_dirs.claude, headless::ClaudeStreamManager::database_deps(c.db));
        chats->start_idle_reaper();
        shared.manage(chats);
        shell_services().exit_cleanups.push_back([chats] { chats->shutdown_all(); });
    };

    auto setup = []() -> Fallible<void> {
        TRY(setup_app(ctx));
        // The shell runs: dispatches may show desktop toasts from now on.
        notification::publish_desktop_shell();
        // The statistics sit above start-up, so their job joins the frame here.
        if (ctx.db && ctx.periodic_jobs) ctx.periodic_jobs->start(quotas::snapshot_monthly_usage_job(ctx.db));
        // The quota monitor's pass joins the frame beside the statistics.
        if (ctx.db && ctx.periodic_jobs) ctx.periodic_jobs->start(quota_monitor::quota_monitor_job(ctx.db));
        // The content search's summaries, made at the lowest priority a while after start and
        // now and then, so that a first search is as quick as the ones after it.
        if (ctx.periodic_jobs)
            ctx.periodic_jobs->start({"transcripts::summaries", transcripts::limits::kSummaryRoundFirstDelay,
                                      transcripts::limits::kSummaryRoundPeriod,
                                      [] { transcripts::claude_session_analysis::sum_up_transcripts(); }});
        // Memory, the web engine's version and the heartbeat line, for the life of the process.
        if (ctx.periodic_jobs) startup::start_background_monitors(*ctx.periodic_jobs, dispatcher.shared());
        // The guard's watcher runs whether or not the guard is installed; an installed guard
        // gets this version's script.
        claude_settings::start_danger_guard_services();
        // An agent's task start waiting for the page is answered before the window goes, and
        // none waits after.
        shell_services().exit_cleanups.push_back(mcp_host::end_task_starts);
        // The embedded browser: its routes start on first use and end with the application.
        if (ctx.app_state) install_browser(dispatcher, ctx.app_state->instance.number, ctx.app_state->ssh_pool, ctx.db);
        // The global voice shortcuts: the default instance holds them, a numbered one only logs. A
        // Wayland desktop's portal may first ask the person about them: that wait is not the window's.
        if (ctx.db && ctx.app_state) {
            auto shortcuts = [db = ctx.db, named = ctx.app_state->instance.named, number = ctx.app_state->instance.number] {
                voice::register_at_startup(voice::shortcut_facility(), *db, named, number,
                                           [](const std::string& line) { core::startup_log(line); });
            };
            if (platform::is_wayland()) std::thread(shortcuts).detach();
            else shortcuts();
        }
        if (ctx.db) {
            shell_services().read_setting = [db = ctx.db](std::string_view key) -> std::optional<std::string> {
                auto value = database::get_setting_raw(db->read(), key);
                if (!value) {
                    core::log::warn(kRunAppLogTarget, "读取设置 {} 失败: {}", key, value.error().display());
                    return std::nullopt;
                }
                return *value;
            };
            shell_services().write_setting = [db = ctx.db](std::string_view key, std::string_view value) -> Fallible<void> {
                return core::as_message(database::set_setting(*db, db->main(), key, value));
            };
            // A login Claude Code refreshed on its own reaches the stored profile when the user returns.
            shell_services().on_main_focus = [db = ctx.db]() -> Fallible<void> {
                TRY_MSG(api_config::reconcile_oauth(*db));
                return {};
            };
        }
        tray::PTY_VIA_RPC.exchange(ctx.pty_rpc_mode);
        if (!ctx.instance_dir.empty()) shell_services().data_dir = ctx.instance_dir;
        if (ctx.instance && ctx.instance->identity.number != 0) shell_services().instance = ctx.instance->identity.number;
        if (ctx.instance && ctx.instance->identity.number != 0)
            platform::set_window_title("main", fmt::format("Tarnlex [实例 {}]", ctx.instance->identity.number));
        return {};
    };
    return run(setup, [](platform::IpcCall call, platform::IpcReply reply) {
        deliver_to_dispatcher(dispatcher, std::move(call), std::move(reply));
    });
}

}  // namespace tarnlex::shell
