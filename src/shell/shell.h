#pragma once
// Area `src/shell/` in full (docs/ARCHITECTURE.md has one line per area): The desktop shell
// (namespace `tarnlex::shell`): `shell::run`/`shell::run_app` (`shell.h`, `run.cpp`, with the
// start log lines in `start_logs.h`, the failed-start report in `build_failure.h` and the main
// window's creation and set-up in `main_window_setup.h`), the compiled-in `ApplicationContext`
// with the main window's `WindowConfig` and the asset scope (`context.h`), the packed front-end
// table and its Brotli decoding (`embedded_assets.h`), path-to-key, fallbacks, content types and
// the local-file protocol (`app_protocol.h`), the IPC bridge (`ipc_bridge.h`: application commands
// only from the application's own pages, except in the browser views the dispatcher's gate limits)
// and the shell's own `plugin:<module>|<op>` operations (`shell_operations.h`: identity, process
// exit and restart, page events to the core, the update check, the windows, the opener held to its
// URL and path scopes), each judged first by
// the `AccessTable` of the context (`access_table.h`, patterns in `access_glob.h`; the catalogue
// and the capabilities are data in `access/`, compiled in), geometry restore and the window-state holder
// (`main_window.h`), the exit hook and close behaviour (`exit_hook.h`), web-content crash recovery
// (`process_failure.h`), `DiagnosticsState` (`diagnostics_state.h`). After the set-up hook the run
// creates the tray (never fatal), restores the main window through `src/window/`, starts the
// geometry saver (a last save at exit) and the focus watch, and releases keep-awake at exit; a
// restart without the watchdog re-executes `/proc/self/exe` with the saved arguments after the
// teardown (`reexec_self`). Limits in `limits.h`. `tools/pack_assets.cpp` (`tarnlex_pack_assets`)
// packs the bundled front-end (`build/frontend/dist`) at build time into the generated
// `frontend_assets.cpp` (library `tarnlex_frontend_assets`). The test-only switch `--automation`
// (`accept_automation`, honoured only with `TARNLEX_ALLOW_AUTOMATION=1`) lets WebKitWebDriver
// drive the main window.
//
// The desktop shell: the application run, the main window and its geometry, the exit hook and
// close behaviour, web-content failure recovery and the IPC bridge. It reaches windows only
// through src/platform/ and never includes a GTK or WebKit header.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/uri_schemes.h"

namespace tarnlex::shell {

// What the shell needs of services that other areas bring; each may be left empty.
struct ShellServices {
    // Reads a setting (`app.closeBehavior`, `app.mainWindowState`); none when unset or unreadable.
    std::function<std::optional<std::string>(std::string_view key)> read_setting;
    // Runs on a focus gain of the main window, at most once per interval (the OAuth reconcile).
    std::function<Fallible<void>()> on_main_focus;
    // Writes a setting (`app.mainWindowState`).
    std::function<Fallible<void>(std::string_view key, std::string_view value)> write_setting;
    // Stops agent children that must not outlive the application; runs on both exit events.
    std::vector<std::function<void()>> exit_cleanups;
    // The process's own arguments, argv[0] first: a restart without the watchdog runs them again.
    std::vector<std::string> arguments;
    // The numbered instance this process is, none for the default instance (tray title, tooltip).
    std::optional<unsigned> instance;
    // The running instance's data folder, once set-up made it.
    std::optional<std::filesystem::path> data_dir;
};
ShellServices& shell_services();

// The set-up hook: runs on the main thread after the main window exists (hidden) and before
// the loop starts; an error ends the start.
using SetupHook = std::function<Fallible<void>()>;

// The body of the application process; returns the process exit code. commands answers every
// call that is not one of the shell's own operations (the dispatcher).
int run(SetupHook setup = {}, std::function<void(platform::IpcCall, platform::IpcReply)> commands = {});

// The test-only switch that lets a WebDriver (WebKitWebDriver) drive the main window.
inline constexpr std::string_view kAutomationSwitch = "--automation";
// Turns automation on for the next run; off by default.
void accept_automation();

// The application run of the process entry: the set-up sequence as the set-up hook, the main
// window titled after the instance.
int run_app(int argc, char** argv);

}  // namespace tarnlex::shell
