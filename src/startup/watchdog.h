#pragma once
// The watchdog: a small supervisor outside the application. It starts the PTY host (so terminals
// outlive the application), starts the application as a supervised child, restarts it after an
// exit without the graceful-exit flag, and logs what it sees to a file in its dump folder.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "startup/limits.h"

namespace tarnlex::startup {

struct Options {
    std::filesystem::path main_exe;
    std::filesystem::path pty_host;
    std::filesystem::path dump_dir;
    std::vector<std::string> app_args;  // what follows "--", given to every application start
    // Kill an application whose main thread is held far too long (off unless TARNLEX_WATCHDOG_KILL_HUNG is set).
    bool kill_hung = false;
    // How often the health file is read; TARNLEX_WATCHDOG_HEALTH_INTERVAL_MS overrides it (tests
    // and diagnosis use a short one).
    std::chrono::milliseconds health_interval = limits::kHealthCheckInterval;
};

// Parses "--main <exe> --pty-host <exe> --dump-dir <dir> [-- <application arguments>]".
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error);

// Supervises until a graceful exit, a termination signal, or too many restarts; returns the
// watchdog's exit code.
int supervise(const Options& options);

int watchdog_main(int argc, char** argv);

// The watchdog's log file in the dump folder.
std::filesystem::path log_path(const std::filesystem::path& dump_dir);

}  // namespace tarnlex::startup
