#pragma once
// Browser tabs on Linux: Debian's Chromium speaking DevTools over an inherited pipe (fds 3 and 4)
// and listening on no socket, so no other local user can reach it. One process per profile
// folder; this layer only starts and ends it, the DevTools conversation is the browser area's. The process is tied to this one: its own process group, and a parent-death signal set
// through util-linux `setpriv`, spawned from one thread that lives as long as the process
// (the signal follows the thread that forked).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/error.h"

namespace tarnlex::platform {

struct ChromiumLaunch {
    std::filesystem::path profile_dir;  // created 0700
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

// A started Chromium and our ends of its DevTools pipe (both close-on-exec, owned by the caller).
struct ChromiumProcess {
    pid_t pid = -1;
    int to_browser = -1;    // requests are written here (the browser's fd 3)
    int from_browser = -1;  // replies and events are read here (the browser's fd 4)
};

// Starts Chromium with its DevTools pipe. Whether it answers is for the caller to find out; one
// that does not is ended with signal_chromium_group and reaped with wait_chromium_exit.
Fallible<ChromiumProcess> launch_chromium(const ChromiumLaunch& launch);

// Blocks until the process ends (reaping it); for one watcher thread per process.
void wait_chromium_exit(pid_t pid);

// Sends sig to the process group Chromium leads (its renderers and helpers with it).
void signal_chromium_group(pid_t pid, int sig);

}  // namespace tarnlex::platform
