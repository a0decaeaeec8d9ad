#pragma once
// Browser tabs on Linux: Debian's Chromium with a DevTools port on loopback. One process per
// profile folder; this layer only starts and ends it, the DevTools conversation is the browser
// area's. The process is tied to this one: its own process group, and a parent-death signal set
// through util-linux `setpriv`, spawned from one thread that lives as long as the process
// (the signal follows the thread that forked).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/error.h"

namespace tarnlex::platform {

struct ChromiumLaunch {
    std::filesystem::path profile_dir;  // created 0700; Chromium ignores the port on its default profile
    std::uint16_t port = 0;             // DevTools on 127.0.0.1 only
    std::vector<std::string> extra_args;  // proxy and bypass arguments of the route
    bool headless = true;
    // Chromium refuses to run as root with its sandbox; only tests running as root set this.
    bool no_sandbox = false;
};

// The Chromium executable: TARNLEX_CHROMIUM when set, else Debian's binary (not the /usr/bin
// wrapper script, so no shell runs and the parent-death signal reaches Chromium itself).
std::optional<std::filesystem::path> chromium_executable();

// Where a launch writes Chromium's standard output and error: a file in its profile folder,
// begun anew at each start.
std::filesystem::path chromium_output_log(const std::filesystem::path& profile_dir);

// The version of the installed Chromium ("156.0.8078.149"), read from the package database;
// none when no package names it.
std::optional<std::string> installed_chromium_version();

// The full argument vector after the executable (exposed for tests of the arguments).
std::vector<std::string> chromium_arguments(const ChromiumLaunch& launch);

// Starts Chromium and waits until its DevTools port accepts connections or ready_timeout
// passes; a port already in use is refused first. On failure the process is ended.
Fallible<pid_t> launch_chromium(const ChromiumLaunch& launch, std::chrono::milliseconds ready_timeout);

// Blocks until the process ends (reaping it); for one watcher thread per process.
void wait_chromium_exit(pid_t pid);

// Sends sig to the process group Chromium leads (its renderers and helpers with it).
void signal_chromium_group(pid_t pid, int sig);

}  // namespace tarnlex::platform
