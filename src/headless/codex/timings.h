#pragma once
// Every duration of the Codex app-server connection in one record, so tests can shorten them.
#include <array>
#include <chrono>

namespace tarnlex::headless::codex {

using std::chrono::milliseconds;

struct AppServerTimings {
    // How long a request waits for its answer (the handshake and every command's request).
    milliseconds request_timeout{60'000};
    // A request of the child's own left unanswered this long is answered by the client.
    milliseconds server_request_timeout{360'000};
    // After the child's output ends, how long the reader waits to learn its exit code.
    milliseconds exit_code_wait{2'000};
    // The grace after closing stdin: after a failed handshake, and on a user's restart.
    milliseconds handshake_grace{2'000};
    milliseconds restart_grace{3'000};
    // After a kill, how long to wait for the child to be gone.
    milliseconds kill_wait{5'000};
    // The pump's pace by visibility level 0 / 1 / 2, and its last wait for the consumer.
    std::array<milliseconds, 3> flush_interval{milliseconds(16), milliseconds(200), milliseconds(1'000)};
    milliseconds drain_wait{5'000};
    // The supervisor waits (n + 1) times this before its n-th automatic restart.
    milliseconds restart_backoff{800};
    // A child that dies sooner after connecting counts as a failed start.
    milliseconds quick_death{10'000};
    // The approval sweep: how often it looks, and the age at which it answers for the user.
    milliseconds sweep_tick{20'000};
    milliseconds user_answer_wait{300'000};
};

}  // namespace tarnlex::headless::codex
