#pragma once
// One agent tool's command line run on a host: the program as the host's environment probe found
// it (else its name), the probed PATH exported, the folder entered first, and a time limit. The
// caller quotes the argument text; program and folder are quoted here.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "remote/limits.h"
#include "ssh/file_io.h"
#include "ssh/pool.h"

namespace tarnlex::remote {

// The shell line: [cd <dir> && ][export PATH=<path> && ]<program> <args>.
std::string remote_script_line(const std::optional<ssh::CachedRemoteEnv>& env, std::string_view cwd,
                               std::string_view program, std::string_view args_text);

// A non-zero exit is a result, not a failure. At the limit: "远端命令超时（{s}s）: {program} {args}".
Result<ssh::ExecOutput> run_remote_script(ssh::SshConnectionPool& pool, const std::string& host_id,
                                          std::string_view cwd, std::string_view program, std::string_view args_text,
                                          std::chrono::milliseconds timeout = limits::kRemoteScriptTimeout);

}  // namespace tarnlex::remote
