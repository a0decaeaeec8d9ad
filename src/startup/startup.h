#pragma once
// The start-up area owns how the process comes up: the hand-over to the watchdog, the choice of
// instance with its lock and folders, the agent tools' folders and child environment, the
// session-tracker hook, the set-up stage runner and the periodic-job frame. It never runs the
// window system and never changes the process environment after threads exist.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnlex::startup {

// The application run (the desktop shell's `shell::run_app`); its result is the
// process's exit code.
using RunFn = std::function<int(int argc, char** argv)>;

// What the hand-over needs to know about this process; process_entry fills it from the system.
struct EntryContext {
    std::optional<std::filesystem::path> exe_path;   // none when it cannot be determined
    std::vector<std::string> args;                   // argv[1..], handed on to the application
    std::optional<std::filesystem::path> home;
};

enum class EntryVerdict { RunHere, HandedOver };

// Steps 1 to 7 of the entry: starts the watchdog when everything is in place and it survives
// the probe delay. Logs its verdict to the start-up log.
EntryVerdict hand_over_or_not(const EntryContext& ctx);

// The watchdog's variables describe this process only. A Tarnlex started from one of its
// terminals must not inherit them: it would write this process's graceful-exit flag or take its
// PTY host. The entry removes them from every child's environment before the run.
inline constexpr const char* kSupervisionVars[] = {
    "TARNLEX_SUPERVISED", "TARNLEX_MAIN_SHUTDOWN_FLAG", "TARNLEX_MAINTHREAD_HEALTH_FILE",
    "TARNLEX_PTY_HOST_AUTO", "TARNLEX_PTY_HOST_ENDPOINT_ID", "TARNLEX_PTY_HOST_ENDPOINT"};
void forget_supervision_for_children();

// The process entry: hand over and return 0, or call run and return its result.
int process_entry(int argc, char** argv, const RunFn& run);

}  // namespace tarnlex::startup
