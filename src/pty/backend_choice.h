#pragma once
// The start-up choice of the shared terminal backend: the PTY host when an endpoint is
// configured and reachable, else the in-process backend.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pty/in_process_backend.h"
#include "pty/pty_backend.h"
#include "pty/rpc_client.h"

namespace tarnlex::pty {

// Only 0-9, A-Z, a-z, "_" and "-" of the trimmed id remain; empty when nothing is left.
std::string sanitize_endpoint_id(std::string_view id);

// The endpoint from the environment: TARNLEX_PTY_HOST_ENDPOINT when not blank (untrimmed);
// else, with TARNLEX_PTY_HOST_AUTO set, "tarnlex-pty-host-<id>" from TARNLEX_PTY_HOST_ENDPOINT_ID
// (or `own_pid`); else none.
std::optional<std::string> endpoint_from_env(std::uint32_t own_pid);

struct ChosenBackend {
    std::shared_ptr<InProcessBackend> in_process;  // always created
    std::shared_ptr<PtyBackend> backend;           // the shared handle to register
    bool rpc_mode = false;                         // terminals live in the PTY host
};

// Whether the running terminals outlive this application's quit: only in a PTY host someone else
// runs (TARNLEX_PTY_HOST_ENDPOINT). The host of our own watchdog is stopped with it at a quit and
// keeps the terminals only across a restart after a crash; in process they end with us.
bool terminals_outlive_quit();

// Creates the in-process backend, then, with an endpoint, waits for the start-up connection
// (at most the timings' start-up deadline, 8 s) and writes the "[pty backend]" start-up log
// lines. Never fails.
ChosenBackend connect_pty_backend(EmitFn emit, rpc::ConnectTimings timings = {});

}  // namespace tarnlex::pty
