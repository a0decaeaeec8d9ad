#pragma once
// The PTY host: owns the terminals so they outlive the application, serves the protocol on the
// endpoint socket to clients of this user only, and never lets a slow client stall a terminal.
#include <cstddef>
#include <filesystem>

#include "pty/limits.h"

namespace tarnlex::pty::host {

struct HostOptions {
    std::filesystem::path socket_path;
    std::size_t ring_bytes = pty::limits::kHostRingBytes;
};

// Serves until `shutdown` or SIGTERM/SIGINT, kills the sessions left, then ends the process.
[[noreturn]] void run_host(const HostOptions& options);

}  // namespace tarnlex::pty::host
