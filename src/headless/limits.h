#pragma once
// Every size cap and time limit of the headless agent runs, each with its reason.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::headless::limits {

// A stdout line longer than this (its line feed counted) is reported by length only: it bounds
// what is decoded, parsed and sent to the page.
inline constexpr std::size_t kMaxLineBytes = 8'388'608;
// Pipes are read in pieces of this size, a pipe's default capacity: one read takes what the
// child could write without waiting.
inline constexpr std::size_t kReadBufferBytes = 65536;
// Items waiting between a child's readers and its batch pump; a full queue stops the reading,
// so a slow page never grows this process.
inline constexpr std::size_t kChannelCapacity = 4096;
// A batch goes out at this many items, or at this summed weight (bytes of line text).
inline constexpr std::size_t kBatchMaxItems = 256;
inline constexpr std::uint64_t kBatchMaxWeight = 262'144;
// An app-server refusal shown to a person is cut to this many bytes (at a character's start): an
// unknown method's refusal lists every method the server has, hundreds of names.
inline constexpr std::size_t kRpcMessageShownBytes = 200;
// Standard error lines kept for the exit record.
inline constexpr std::size_t kStderrTailLines = 50;
// One image sent inline in a user message.
inline constexpr std::uintmax_t kMaxImageBytes = 5'242'880;
// The memory one chat process is said to take (an estimate shown to the user, not a measure).
inline constexpr std::uint64_t kApproxMbPerChat = 260;
// Idle hibernation threshold when the setting is unset or unreadable.
inline constexpr std::uint64_t kDefaultIdleHibernateMinutes = 10;

// The durations of a chat's life, in one record so tests can shorten them.
struct ChatTimings {
    // A batch leaves at the latest this long after its first item arrived.
    std::chrono::milliseconds batch_delay{32};
    // Control requests whose silence is an error, and those whose silence is an answer.
    std::chrono::milliseconds short_control_wait{15'000};
    std::chrono::milliseconds long_control_wait{25'000};
    // After stdin is closed the child has this long to end before its group is killed.
    std::chrono::milliseconds stop_grace{5'000};
    // How often the idle reaper looks at the sessions.
    std::chrono::milliseconds reaper_tick{30'000};
};

// The commit-message prompt carries at most this much of a diff inline (for Gemini).
inline constexpr std::size_t kInlineDiffBytes = 6000;
// A failed commit-message run shows at most this much of its partial answer.
inline constexpr std::size_t kPartialAnswerBytes = 400;

}  // namespace tarnlex::headless::limits
