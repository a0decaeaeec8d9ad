#pragma once
// Who is on the other end of a loopback TCP connection. SO_PEERCRED answers only for Unix
// sockets; for TCP the kernel's socket table (sock_diag) tells the uid that owns the peer's
// socket, which on loopback is a process of this machine.
#include <sys/types.h>

#include <optional>

namespace tarnlex::ssh {

// The uid owning the peer socket of an accepted loopback TCP connection; none when the kernel
// does not tell (then callers refuse the peer).
std::optional<uid_t> loopback_peer_uid(int connected_fd);

}  // namespace tarnlex::ssh
