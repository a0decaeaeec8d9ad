#pragma once
// Every interval, time-out and size cap of the quota monitor.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::quota_monitor::limits {

// The periodic pass: first 120 s after start, then 60 s after each pass; the notification log is
// purged every 1440th pass (about daily) of rows older than 30 days.
inline constexpr std::chrono::seconds kFirstPassDelay{120};
inline constexpr std::chrono::seconds kPassPeriod{60};
inline constexpr std::uint64_t kPurgeEveryPasses = 1440;
inline constexpr int kNotifyLogKeepDays = 30;
// The manual refresh spaces its probes so vendors never see a burst.
inline constexpr std::chrono::milliseconds kManualRefreshSpacing{3000};

// Schedule after a probe (seconds).
inline constexpr std::int64_t kCredentialBackoff = 86'400;
inline constexpr std::int64_t kErrorBase = 1800;
inline constexpr std::int64_t kErrorCap = 14'400;
inline constexpr std::int64_t kErrorMaxDoublings = 8;
inline constexpr std::int64_t kCurrentLoginInterval = 600;
inline constexpr std::int64_t kBusyInterval = 1800;
inline constexpr std::int64_t kIdleInterval = 7200;
inline constexpr double kBusyPercent = 80;
inline constexpr std::int64_t kResetGrace = 90;
// Two reset times at most this far apart name the same window.
inline constexpr std::int64_t kSameWindowTolerance = 120;
// A refresh token expiring within this many milliseconds (four days, exclusive) gets a reminder.
inline constexpr std::int64_t kRefreshReminderLeadMs = 345'599'999;
inline constexpr std::int64_t kDayMs = 86'400'000;
// The low-quota threshold: default and the bounds a stored value is clamped to.
inline constexpr double kDefaultLowThreshold = 85;
inline constexpr double kMinLowThreshold = 50;
inline constexpr double kMaxLowThreshold = 99;

// The vendors' time-outs (12 s for the Claude usage endpoint, 20 s for the token endpoints and
// the direct fetchers, 40 s for `agy`) are FetchTimeouts' defaults in fetch_outcome.h.
// The in-memory Claude usage answer and the shared cache file count as fresh this long.
inline constexpr std::int64_t kUsageCacheSeconds = 120;
// During a cool-down a cached answer up to this old is shown (marked stale).
inline constexpr std::int64_t kStaleCacheSeconds = 21'600;

// Each output stream of `agy` is kept up to this size: more fails to parse instead of growing.
inline constexpr std::size_t kAgyStreamBytes = 1024 * 1024;
// Vendor bodies and error texts quoted in messages.
inline constexpr std::size_t kBodyQuoteChars = 200;
inline constexpr std::size_t kAgyMessageChars = 200;

}  // namespace tarnlex::quota_monitor::limits
