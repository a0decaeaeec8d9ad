#pragma once
// Where the PTY host listens: a Unix domain socket `tarnlex-pty-host-<id>` in a folder only this
// user can enter, and the same-user check both ends apply to the peer (SO_PEERCRED).
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"

namespace tarnlex::pty::rpc {

// $XDG_RUNTIME_DIR/tarnlex, else /tmp/tarnlex-<uid>; created 0700, refused when another user owns it.
Fallible<std::filesystem::path> socket_dir();
// The endpoint text as a socket path: leading "\\.\pipe\" prefixes dropped; an absolute path is
// used as it is, a bare name lives in socket_dir(). Errors: "endpoint name: {}".
Fallible<std::filesystem::path> endpoint_path(std::string_view endpoint);
// The endpoint name set-up derives from an id: "tarnlex-pty-host-<id>".
std::string endpoint_for_id(std::string_view id);

// Only a peer running as our own user may drive terminals.
bool peer_uid_allowed(uid_t peer, uid_t own);
// Fails with a text when the peer of a connected socket is not this user.
Fallible<void> check_peer(int fd);

// Client side: a connected socket whose peer passed check_peer. Errors: "connect to pty-host: {}".
Fallible<int> connect_endpoint(const std::filesystem::path& path);
// Host side: a listening socket (0600) at `path`; a stale socket file is replaced, a live one refused.
Fallible<int> listen_endpoint(const std::filesystem::path& path);

}  // namespace tarnlex::pty::rpc
