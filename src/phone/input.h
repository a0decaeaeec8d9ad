#pragma once
// What a phone does to a terminal: POST "/pty/:id/prompt" types a prompt (a bracketed paste,
// then Enter, once the terminal is old enough and quiet), "/key" presses one named key,
// "/interrupt" sends Escape and "/kill" ends the terminal. One audit row per request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone/router.h"
#include "pty/output_broadcast.h"

namespace tarnlex::phone {

// The clock of the prompt's waits: real time on the runtime's timers, or a test's stepped one.
// Neither wait holds a thread: `then` runs later, on any thread.
struct PromptClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds, std::function<void()> then)> sleep;
    // The next output within `wait` (Timeout when none came).
    std::function<void(std::shared_ptr<pty::OutputSubscription>, std::chrono::milliseconds,
                       std::function<void(pty::OutputSubscription::Received)> then)>
        receive;
};
PromptClock real_prompt_clock();

// The bytes of a named key ("enter", " ESC " ...); none for a name outside the table.
std::optional<std::string> named_key_bytes(std::string_view name);
// A prompt's text as it may stand inside a bracketed paste: the paste's end marker, every ESC
// and every C1 CSI removed, so the text can neither end the paste early nor send sequences.
std::string pasteable(std::string_view text);
// The ten names in table order.
const std::vector<std::string>& named_key_list();

// Answers after the ready-wait, through `answer`.
void write_prompt(const PhoneRequest& request, std::function<void(http::ServerReply)> answer);
http::ServerReply send_key(const PhoneRequest& request);
http::ServerReply interrupt_terminal(const PhoneRequest& request);
http::ServerReply kill_terminal(const PhoneRequest& request);

}  // namespace tarnlex::phone
