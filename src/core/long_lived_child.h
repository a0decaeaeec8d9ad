#pragma once
// Long-lived children (the watchdog, the PTY host, the supervised application): run_hidden
// waits for its child, these are started and then watched. Same spawn as the runner
// (spawn_child): argument vector, never a shell, the child environment, signal state reset.
#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

#include "core/child_process.h"
#include "core/error.h"

namespace tarnlex::core {

struct LongLivedOptions {
    // Own session: no controlling terminal, survives the starter, killable as a group.
    bool new_session = true;
    // Standard streams: inherited, or all three on /dev/null.
    bool inherit_stdio = true;
};

// How a child ended, printed the way the start-up log shows it ("exit code: 1", "signal: 9").
struct ExitStatus {
    int code = -1;   // -1 when ended by a signal
    int signal = 0;
    std::string display() const;
};

// Starts cmd.program (a path, or a name searched in the child's PATH) and returns its pid; a
// failure reads as an IO error ("IO 错误: ...").
Fallible<pid_t> spawn_long_lived(const Command& cmd, const LongLivedOptions& options = {});

// A program that lives on its own once started (an editor or IDE the user opens): own session,
// standard streams on /dev/null, never waited for by the caller; a detached thread reaps it when
// it ends, so it leaves no zombie.
Fallible<pid_t> spawn_detached(const Command& cmd);

// Without waiting: the exit status when the child has ended (and is reaped), none while it runs;
// the system's text when the pid is not a child of ours.
Fallible<std::optional<ExitStatus>> try_wait(pid_t pid);

// Waits up to timeout; none when the child still runs.
std::optional<ExitStatus> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout);

// SIGTERM, then SIGKILL after grace; always reaps. The group too when the child leads one.
ExitStatus stop_child(pid_t pid, std::chrono::milliseconds grace);

}  // namespace tarnlex::core
