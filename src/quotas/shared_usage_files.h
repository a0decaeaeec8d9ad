#pragma once
// The two files in Claude Code's folder that the quota monitor shares with the status-line
// script: the Anthropic usage cache (.quota-cache.json) and the rate-limit cool-down kept in
// .statusline-refresh.lock. Both sides follow the same doubling, so neither calls the usage
// endpoint while the other has been told to wait. Files are replaced through a temporary file,
// owner-only; members this side does not own are kept.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::quotas {

inline constexpr std::string_view kUsageCacheFile = ".quota-cache.json";
inline constexpr std::string_view kRefreshLockFile = ".statusline-refresh.lock";

// The cool-down after the streak-th 429 in a row: 300 s × 2^(streak − 1), at most 1800 s.
std::int64_t cooldown_seconds(std::int64_t streak);

// True while <vendor>_cooldown_until (Unix seconds) lies after now; a missing or broken file is no cool-down.
bool in_cooldown(const std::filesystem::path& claude_dir, std::string_view vendor, std::int64_t now_s);
// <vendor>_cooldown_until when it is a number.
std::optional<std::int64_t> cooldown_until(const std::filesystem::path& claude_dir, std::string_view vendor);
// Records a refresh of the vendor's usage now (the script's per-vendor refresh stamp).
Fallible<void> stamp_refresh(const std::filesystem::path& claude_dir, std::string_view vendor, std::int64_t now_s);
// Counts one more 429: the streak grows by one and the cool-down starts now; answers its seconds.
Fallible<std::int64_t> mark_rate_limited(const std::filesystem::path& claude_dir, std::string_view vendor,
                                         std::int64_t now_s);
// A success: both keys of the vendor go.
Fallible<void> clear_rate_limit(const std::filesystem::path& claude_dir, std::string_view vendor);

// The cached usage answer; none when missing, broken, holding an `error` member, or cached for
// another account (when both e-mails are known; compared ignoring ASCII case).
std::optional<nlohmann::json> read_usage_cache(const std::filesystem::path& claude_dir,
                                               const std::optional<std::string>& account);
// Stores the answer as it came, with _cached_at = now (seconds, with milliseconds as a fraction)
// and _account = the e-mail when known.
Fallible<void> write_usage_cache(const std::filesystem::path& claude_dir, nlohmann::json answer,
                                 const std::optional<std::string>& account, double now_s);

}  // namespace tarnlex::quotas
