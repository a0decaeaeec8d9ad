#pragma once
// The one child runner: argument vector (never a shell), own session and process group,
// standard input from /dev/null unless given, both pipes drained while waiting, a deadline,
// and at the deadline the whole group killed and reaped.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/cancel_signal.h"
#include "core/child_env.h"
#include "core/error.h"

namespace tarnlex::core {

struct Command {
    std::string program;                 // a path, or a name searched in the child's PATH
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    EnvMap env;                          // added over child_environment() and the repaired PATH
    std::vector<std::string> env_remove;
    std::optional<std::string> stdin_data;  // piped to the child, then closed
    // At a deadline the child's group first gets SIGTERM and this long to end, so scripts it runs
    // can release what they hold (profile scripts take lock files); zero kills at once.
    std::chrono::milliseconds stop_grace{0};
    // Each output stream is kept up to this many bytes; the rest is read and dropped, so a child
    // that floods its output neither blocks nor grows this process.
    std::size_t max_output_bytes = static_cast<std::size_t>(-1);
    // Called with each complete line of either output stream as it arrives (without its line
    // end; a last line without one when the stream ends), for live progress. The output is
    // still collected whole.
    std::function<void(std::string_view line)> on_line;
    // Set when the caller no longer waits for the result (its client went away): the group is
    // then killed and reaped as at the deadline, and the run ends as Cancelled.
    std::shared_ptr<const CancelSignal> cancel;
    // Called with the child's pid once it has started.
    std::function<void(pid_t pid)> on_spawn;

    Command& arg(std::string a) { args.push_back(std::move(a)); return *this; }
    Command& set_env(std::string k, std::string v) { env[std::move(k)] = std::move(v); return *this; }
};

// A child exiting into a closed stdin pipe must give EPIPE to the writer, not kill the process.
void ignore_sigpipe_once();

// A command with the repaired PATH applied.
Command hidden_command(std::string program);

struct RunOutput {
    int exit_code = -1;   // -1 when ended by a signal
    int signal = 0;       // the signal that ended it, 0 otherwise
    std::string stdout_data;
    std::string stderr_data;
    std::string stdin_error;  // the system's text when writing stdin_data failed, else empty
    bool success() const { return exit_code == 0; }
};

enum class RunFailure { SpawnFailed, WaitFailed, TimedOut, Cancelled };
struct RunError {
    RunFailure kind;
    std::string message;  // the user-facing text
    std::string reason;   // the bare cause (the system's text), for callers with texts of their own
};

// Runs to exit, deadline or cancel. At the deadline or the cancel the child's process group is
// killed and reaped.
std::expected<RunOutput, RunError> run_hidden(const Command& cmd, std::chrono::milliseconds timeout);

// The installers' form: whole seconds, errors as the user-facing texts.
Fallible<RunOutput> run_hidden_with_timeout(const Command& cmd, std::uint64_t seconds);

// How each standard stream of a spawned child is set: an open descriptor put on it, or one of these.
inline constexpr int kStdioInherit = -1;
inline constexpr int kStdioDevNull = -2;
struct SpawnStdio {
    int in = kStdioInherit;
    int out = kStdioInherit;
    int err = kStdioInherit;
    // Open descriptors handed on as the child's fds 3, 4, … in this order (a pipe a program
    // expects there); none by default.
    std::vector<int> extra;
};

// The one spawn: the child environment (child_environment() + cmd.env - cmd.env_remove), the
// program searched in that PATH, only fds 0-2 passed on, signal mask and dispositions reset, and
// with new_session its own session and process group. The error is the bare reason
// ("prog: No such file or directory", or the spawn failure's errno text).
Fallible<pid_t> spawn_child(const Command& cmd, const SpawnStdio& stdio, bool new_session);

// The argv-searchable form of a program name in PATH, or none.
std::optional<std::filesystem::path> find_in_path(const std::string& program, const std::string& path_value);

}  // namespace tarnlex::core
