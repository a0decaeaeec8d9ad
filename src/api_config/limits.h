#pragma once
// Every size, count and interval of the API profiles area.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::api_config::limits {

// Credential backups `.credentials.json.bak.*` kept after a new one is made.
inline constexpr std::size_t kCredentialBackupsKept = 3;
// Characters of a fresh UUID that make a backup name unique within one second.
inline constexpr std::size_t kBackupTagChars = 6;
// Claude Code remembers an approved key by this many trailing characters.
inline constexpr std::size_t kApprovedKeyTailChars = 20;
// The local Anthropic-to-Chat-Completions proxy listens on this port plus the instance offset.
inline constexpr std::uint16_t kChatProxyBasePort = 15900;

// A key test gives up after this long in total ("request timeout after 15s"); model lists share it.
inline constexpr std::chrono::seconds kKeyTestTimeout{15};
// The OAuth model list of a Claude login waits this long in total.
inline constexpr std::chrono::seconds kOAuthModelsTimeout{12};
// Characters of an answer body an error message carries before "…".
inline constexpr std::size_t kBodyExcerptChars = 240;
// A Claude access token counts as usable only with this much life left (milliseconds).
inline constexpr std::int64_t kTokenValidityMarginMs = 120'000;
// Rotation: an account that hit its limit is held back for this long without a reset hint.
inline constexpr std::int64_t kShortWindowSeconds = 5 * 3600;
// Rotation: a cooling mark without an end lasts this long.
inline constexpr std::chrono::hours kDefaultCoolingPeriod{5};
// Rotation switch limit per hour and proactive threshold, clamped on write.
inline constexpr int kMinSwitchesPerHour = 1;
inline constexpr int kMaxSwitchesPerHour = 20;
inline constexpr int kMinProactiveThreshold = 50;
inline constexpr int kMaxProactiveThreshold = 99;
// Rotation log rows answered: by default, and at most.
inline constexpr int kDefaultRotationLogLimit = 20;
inline constexpr int kMaxRotationLogLimit = 200;

}  // namespace tarnlex::api_config::limits
