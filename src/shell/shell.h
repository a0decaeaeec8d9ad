#pragma once
// The desktop shell: the run, the main window, packed assets, the IPC bridge and the composition of
// the areas' services.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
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
