// The diagnostics page's commands: the PATH check, the page's heartbeat and log lines, the
// self-check report, the log folder, the bundle, the web engine check, the two commands of
// another desktop that answer as not applying here, and the terminal environment.
#include <fmt/format.h>
#include <map>
#include <sys/stat.h>

#include "commands/groups.h"
#include "browser/errors.h"
#include "browser/limits.h"
#include "browser/page.h"
#include "core/file_logs.h"
#include "core/path_env.h"
#include "core/say.h"
#include "diagnostics/bundle.h"
#include "diagnostics/report.h"
#include "ipc/diagnostics_state.h"
#include "ipc/registrar.h"
#include "platform/opener.h"
#include "platform/webview_runtime.h"
#include "providers/registry.h"
#include "pty/pty_backend.h"
#include "sessions/session_store.h"
#include "startup/app_state.h"

namespace tarnlex::commands {

namespace {

using providers::registry::ProviderRegistry;

// Builds one probe for each provider, in the registry's order. The fourth field is a function, so
// detection does not run while the list is built but when the receiver calls it.
std::vector<diagnostics::ToolProbe> tool_probes(const ProviderRegistry& registry) {
    std::vector<diagnostics::ToolProbe> out;
    // The closure copies the provider handle instead of referring to the loop variable, which no
    // longer exists by the time the probe is called.
    for (const auto& provider : registry.ordered_providers())
        out.push_back({provider->id(), provider->display_name(), provider->executable(),
                       [provider] { return providers::registry::detect_quietly(*provider); }});
    return out;
}

// The embedded browser's part of the report: its back end, each open panel asked for "1+1"
// while the shared budget lasts, and the recent failures of the browser tools.
diagnostics::BrowserDiagnostics browser_self_check() {
    diagnostics::BrowserDiagnostics out;
    // The field keeps its initial value unless the capabilities hold a string under "backend"; the
    // type check keeps get from throwing on null or another type.
    if (auto backend = browser::capabilities()["backend"]; backend.is_string()) out.backend = backend.get<std::string>();
    // The probe and the clock are passed in as functions, so probe_panels decides when each is
    // called. A steady clock keeps a change of the system time from stretching or cutting the
    // budget.
    out.panels = diagnostics::probe_panels(
        browser::embed_panel_labels(),
        [](const std::string& label) { return browser::probe_panel(label, browser::limits::kProbeLimit); },
        [] { return std::chrono::steady_clock::now(); });
    out.recent_errors = browser::recent_failures();
    return out;
}

// Gathers the figures for collect_diagnostics. Parts that cannot be read leave a zero or the
// field's initial value, so one failing source does not stop the report.
diagnostics::ReportInputs report_inputs(const ipc::DiagnosticsState& diag, pty::PtyBackend& pty, startup::AppState& state) {
    // The time is read once, so that uptime and heartbeat age are measured against the same
    // moment.
    const std::uint64_t now_ms = ipc::unix_ms_now();
    diagnostics::ReportInputs in;
    // The comparison guards an unsigned subtraction, which would wrap to a huge number if the
    // clock had been set back. Created at 10000 and read at 12500 gives 2 seconds, the rest being
    // cut off.
    in.uptime_secs = now_ms > diag.created_ms ? (now_ms - diag.created_ms) / 1000 : 0;
    in.heartbeat_count = diag.hb_count.load();
    const std::uint64_t last = diag.last_hb_ms.load();
    // An age of 0 also covers two special cases: no heartbeat time stored yet, and a heartbeat
    // later than now_ms, which can arrive between the two readings. With last at 7000 and now at
    // 9900 the age is 2.
    in.heartbeat_age_secs = last == 0 || now_ms < last ? 0 : (now_ms - last) / 1000;
    in.active_pty_count = pty.list_active().size();
    // The report is made before set-up too, with the database figures left at zero.
    if (state.db) {
        // A failed count is passed over and leaves the field as it was.
        if (auto live = sessions::count_live_sessions(*state.db)) in.db_session_count = static_cast<std::uint32_t>(*live);
        std::error_code ec;
        // The overload with an error code does not throw. On failure it returns the largest value
        // of its type, so ec has to be checked before the size is used.
        auto size = std::filesystem::file_size(state.db->path(), ec);
        in.db_size_bytes = ec ? 0 : size;
    }
    in.log_dir = core::log_dir();
    in.browser = browser_self_check();
    return in;
}

}  // namespace

void register_path_diagnostics_command(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.async("get_path_diagnostics", args(shared<ProviderRegistry>("registry")),
              [](ProviderRegistry& registry) { return diagnostics::get_path_diagnostics(tool_probes(registry)); });
}

void register_diagnostics_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // The time is taken on this side when the command runs, so it comes from the same clock
    // function that report_inputs later compares it with.
    reg.sync("frontend_heartbeat", args(shared<ipc::DiagnosticsState>("diag")),
             [](ipc::DiagnosticsState& diag) { ipc::record_heartbeat(diag, ipc::unix_ms_now()); });
    reg.sync("log_diagnostic_event", args(str("event")),
             [](const std::string& event) { core::startup_log(fmt::format("[FE] {}", event)); });
    // Runs off the main thread, as the report asks every open browser panel and waits for answers
    // up to a limit.
    reg.async("collect_diagnostics",
              args(shared<ipc::DiagnosticsState>("diag"), shared<pty::PtyBackend>("pty"), shared<startup::AppState>("state")),
              [](ipc::DiagnosticsState& diag, pty::PtyBackend& pty, startup::AppState& state) {
                  return diagnostics::collect_diagnostics(report_inputs(diag, pty, state));
              });
    // The folder is created first, so the command also works before any log has been written. A
    // folder that already exists is not an error for create_directories.
    reg.sync("open_log_dir", args(), []() -> Fallible<void> {
        const auto dir = core::log_dir();
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return std::unexpected(core::say("diagnostics.log_dir_uncreated", "创建日志目录失败: {reason}", {ec.message()}));
        return platform::open_folder(dir);
    });
    reg.sync("export_diagnostic_bundle", args(str("savePath"), opt_str("report")),
             [](const std::string& save_path, const std::optional<std::string>& report) {
                 return diagnostics::export_diagnostic_bundle(save_path, report, core::log_dir());
             });
    // The package manager is asked: off the main thread.
    reg.async("check_webview_runtime", args(), [] { return platform::webview_runtime_state(); });
}

void register_macos_permission_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // A fixed answer: applicable is false and the other two keys are present but null, so the page
    // can read all three without checking that they exist.
    reg.sync("get_macos_permission_status", args(), [] {
        return nlohmann::ordered_json{{"applicable", false}, {"fullDiskAccess", nullptr}, {"osVersion", nullptr}};
    });
    reg.sync("open_macos_full_disk_access_settings", args(), []() -> Fallible<void> {
        return std::unexpected(core::say("diagnostics.macos_only_disk_access", "「完全磁盘访问」是 macOS 专有权限，当前平台无需配置"));
    });
}

void register_terminal_env_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // PATH is worked out anew on each call through fix_path_env, while the other two values are
    // constant.
    reg.sync("get_pty_env", args(), [] {
        return std::map<std::string, std::string>{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"PATH", core::fix_path_env()}};
    });
    // The terminal back end chooses the shell itself.
    reg.sync("get_default_shell", args(), [] { return nlohmann::json(nullptr); });
}

}  // namespace tarnlex::commands
