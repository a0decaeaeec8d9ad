#pragma once
// Helpers shared by the terminal tests: reading until a condition holds, and process liveness.
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "pty/pty_backend.h"
#include "support/process_state.h"

namespace tarnlex::pty::test {

inline std::string as_text(const pty::Bytes& b) { return std::string(b.begin(), b.end()); }

// Reads until `out` contains `needle` or the deadline passes; read errors end the wait.
inline bool read_until(pty::PtyBackend& backend, std::uint32_t id, const std::string& needle, std::string& out,
                       std::chrono::seconds deadline = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (out.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        auto r = backend.read(id);
        if (!r) return false;
        out += as_text(*r);
    }
    return true;
}

inline bool wait_dead(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (testing::process_running(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace tarnlex::pty::test
