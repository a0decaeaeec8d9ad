#pragma once
// The process's file descriptors: none crosses into a child, and the process may hold as many as
// the system lets it.
#include <cstdint>

namespace tarnlex::core {

// Marks the descriptor close-on-exec, for descriptors a library opened without the flag (Asio's
// sockets): a child started through GLib, which leaves descriptors open, never holds it.
void close_on_exec(int fd);
// Raises the soft limit of open descriptors to the hard limit, so a burst of connections meets
// the system's limit rather than the distribution's default of 1024. The new soft limit.
std::uint64_t raise_open_file_limit();

}  // namespace tarnlex::core
