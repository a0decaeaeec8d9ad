#pragma once
// Every figure of the phone gateway: lock-out, bodies, pairing, names, audit listing.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::phone::limits {

// Failures from one address within this window (the first failure opens it) add up.
inline constexpr std::chrono::seconds kFailureWindow{60};
// The failure that reaches this count locks the address.
inline constexpr std::uint32_t kFailureThreshold = 10;
// How long a locked address is refused.
inline constexpr std::chrono::seconds kLockout{300};
// The failure records' map is pruned of records that no longer count once it holds this many
// (and then each time it has doubled since).
inline constexpr std::size_t kTrackerPruneAt = 256;
// A pairing challenge ends after this many wrong PINs in all, whatever addresses sent them: the
// per-address lock-out alone lets many addresses guess a 6-digit PIN together.
inline constexpr std::uint32_t kPairWrongPins = 5;

// A JSON body (every body of the route table) is read up to this size.
inline constexpr std::size_t kJsonBodyBytes = 2 * 1024 * 1024;
// Before authentication (the public pairing routes) a body is read up to this size: a PIN or a
// ticket and a device name need far less, and a stranger's bytes cost little.
inline constexpr std::size_t kPreAuthBodyBytes = 4 * 1024;

// A pairing challenge is valid for this long after it was opened.
inline constexpr std::chrono::seconds kPairTtl{60};
// A device name is 1 to this many bytes of UTF-8 after trimming.
inline constexpr std::size_t kDeviceNameBytes = 64;
// Random bytes of a device token (written as twice as many hex digits) and of a QR ticket.
inline constexpr std::size_t kTokenBytes = 32;
inline constexpr std::size_t kTicketBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
// The PIN is this many decimal digits.
inline constexpr std::uint32_t kPinModulus = 1'000'000;

// The audit listing's default and largest row counts.
inline constexpr std::int64_t kAuditDefaultRows = 100;
inline constexpr std::int64_t kAuditMaxRows = 1000;

// The listener's queue: the dual-stack IPv6 one takes many phones' bursts, IPv4 the usual size.
inline constexpr int kBacklogV6 = 1024;
inline constexpr int kBacklogV4 = 128;

// A prompt waits until its terminal is this old (an agent still starting ignores input),
inline constexpr std::chrono::milliseconds kPromptColdStart{4000};
// then until it has printed nothing for this long,
inline constexpr std::chrono::milliseconds kPromptQuiet{2000};
// then this much more; the quiet wait and the settle together take at most the budget.
inline constexpr std::chrono::milliseconds kPromptSettle{3000};
inline constexpr std::chrono::milliseconds kPromptBudget{15000};
// Between the pasted text and its Enter, so the paste is taken as one before the key.
inline constexpr std::chrono::milliseconds kPromptEnterDelay{80};
// Characters of a prompt shown in its audit row and event.
inline constexpr std::size_t kPromptPreviewChars = 60;

// How long the chat bridge waits for the page's answer to a prompt and to an interrupt.
inline constexpr std::chrono::milliseconds kBridgePromptWait{8000};
inline constexpr std::chrono::milliseconds kBridgeInterruptWait{5000};
// How often a bridge wait looks whether the phone has gone.
inline constexpr std::chrono::milliseconds kBridgeHangUpPoll{100};

// Transcript search hits a phone gets when it names no number, and the most it may ask for.
inline constexpr std::size_t kSearchDefaultHits = 50;
inline constexpr std::size_t kSearchMaxHits = 200;

// A tool's result in the phone's block view of a conversation is cut at this many characters:
// results are its bulkiest part and the phone shows a few lines of each.
inline constexpr std::size_t kTranscriptToolResultChars = 2000;

// The largest file a phone may upload, and the upload route's body: the base64 of such a file
// (16 MiB) with room for the JSON keys and a long file name.
inline constexpr std::size_t kUploadMaxBytes = 12 * 1024 * 1024;
inline constexpr std::size_t kUploadBodyBytes = 16 * 1024 * 1024 + 64 * 1024;
// Uploads older than this are removed by the clean-up, which runs at start and then daily.
inline constexpr std::chrono::hours kUploadKeep{7 * 24};
inline constexpr std::chrono::hours kUploadCleanupPeriod{24};
// A file name's limit in bytes on Linux file systems.
inline constexpr std::size_t kNameMaxBytes = 255;

}  // namespace tarnlex::phone::limits
