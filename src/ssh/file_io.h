#pragma once
// Remote commands and whole-file I/O over a host's pooled connection: one session channel per
// call, file contents as Base64 on the command's own streams (no SFTP), the command line small.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ssh/limits.h"
#include "ssh/pool.h"

namespace tarnlex::ssh {

// The result of one remote command. A non-zero exit status is not an error of the run.
struct ExecOutput {
    std::string stdout_text;  // UTF-8, invalid sequences replaced by U+FFFD
    std::string stderr_text;
    std::int32_t exit_code = -1;  // -1 when the server reported none
};

// One remote command's streams as the host sent them: for output that holds file names, which
// are bytes and may be no UTF-8.
struct ExecBytes {
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::int32_t exit_code = -1;  // -1 when the server reported none
};

// The start of exec_capture's error when its time-out passed.
inline constexpr std::string_view kExecTimedOut = "远程命令超时";

struct ExecLimits {
    // The whole run; none waits as long as the connection lives.
    std::optional<std::chrono::milliseconds> timeout;
    // Output (both streams) past this stops the command and fails the run.
    std::size_t max_output_bytes = limits::kMaxExecOutputBytes;
};

// Fails before opening a channel for commands over 102,400 bytes.
Fallible<ExecOutput> exec_capture(SshConnectionPool& pool, const std::string& host_id, std::string_view command,
                                  const ExecLimits& limits = {});
// exec_capture with the streams untouched.
Fallible<ExecBytes> exec_capture_bytes(SshConnectionPool& pool, const std::string& host_id, std::string_view command,
                                       const ExecLimits& limits = {});
// cd into dir (quoted) first, unless dir is blank.
Fallible<ExecOutput> exec_in_dir(SshConnectionPool& pool, const std::string& host_id, std::string_view dir,
                                 std::string_view command, const ExecLimits& limits = {});
// exec_in_dir with the streams untouched.
Fallible<ExecBytes> exec_bytes_in_dir(SshConnectionPool& pool, const std::string& host_id, std::string_view dir,
                                      std::string_view command, const ExecLimits& limits = {});
// exec_capture with "export PATH='<cached resolved PATH>'; " in front when the probe cached one.
Fallible<ExecOutput> exec_with_path(SshConnectionPool& pool, const std::string& host_id, std::string_view command,
                                    const ExecLimits& limits = {});

// Receives a streamed run's output as it arrives, UTF-8 repaired; a character split between two
// pieces of the channel arrives whole in the later one.
using OutputSink = std::function<void(const std::string&)>;
// Both streams merged into stdout_text and also handed to sink piece by piece; with_path exports
// the cached PATH first, as exec_with_path does.
Fallible<ExecOutput> exec_streaming(SshConnectionPool& pool, const std::string& host_id, std::string_view command,
                                    bool with_path, const OutputSink& sink, const ExecLimits& limits = {});

// A regular file of at most 8 MiB; stops reading as soon as the output passes that size.
Fallible<std::vector<std::uint8_t>> read_remote_file(SshConnectionPool& pool, const std::string& host_id,
                                                     std::string_view path);
// read_remote_file, then strict UTF-8.
Fallible<std::string> read_remote_text(SshConnectionPool& pool, const std::string& host_id, std::string_view path);
// Creates missing parents, writes beside the target and renames over it; keeps an existing
// file's mode, and new files are owner-only.
Fallible<void> write_remote_file(SshConnectionPool& pool, const std::string& host_id, std::string_view path,
                                 std::span<const std::uint8_t> content);
// True for a regular file (not a directory, not a missing path).
Fallible<bool> remote_path_exists(SshConnectionPool& pool, const std::string& host_id, std::string_view path);

}  // namespace tarnlex::ssh
