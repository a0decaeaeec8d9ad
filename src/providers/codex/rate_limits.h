#pragma once
// Codex's usage windows of a ChatGPT login, its credits and reset credits: the records the
// front-end gets, the reader that condenses rollout lines ("token_count" events), and the reading
// of an app-server rate-limit answer. Both readers are pure functions.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::providers::codex {

struct CodexRateLimitWindow {
    double used_percent = 0;
    std::optional<double> window_minutes;
    std::optional<std::int64_t> resets_at;  // Unix seconds
    std::optional<double> resets_in_seconds;
    std::optional<std::string> captured_at;
};
constexpr auto fields_of(const CodexRateLimitWindow*) {
    using R = CodexRateLimitWindow;
    return std::tuple{core::field("usedPercent", &R::used_percent), core::field("windowMinutes", &R::window_minutes),
                      core::field("resetsAt", &R::resets_at), core::field("resetsInSeconds", &R::resets_in_seconds),
                      core::field("capturedAt", &R::captured_at)};
}

struct CodexCredits {
    bool has_credits = false;
    bool unlimited = false;
    std::optional<std::string> balance;
};
constexpr auto fields_of(const CodexCredits*) {
    using R = CodexCredits;
    return std::tuple{core::field("hasCredits", &R::has_credits), core::field("unlimited", &R::unlimited),
                      core::field("balance", &R::balance)};
}

struct CodexSpendLimit {
    std::string limit;
    std::string used;
    std::int32_t remaining_percent = 0;
    std::int64_t resets_at = 0;
};
constexpr auto fields_of(const CodexSpendLimit*) {
    using R = CodexSpendLimit;
    return std::tuple{core::field("limit", &R::limit), core::field("used", &R::used),
                      core::field("remainingPercent", &R::remaining_percent), core::field("resetsAt", &R::resets_at)};
}

struct CodexResetCredit {
    std::string id;
    std::optional<std::string> reset_type;
    std::optional<std::string> status;
    std::optional<std::int64_t> granted_at;
    std::optional<std::int64_t> expires_at;
    std::optional<std::string> title;
    std::optional<std::string> description;
};
constexpr auto fields_of(const CodexResetCredit*) {
    using R = CodexResetCredit;
    return std::tuple{core::field("id", &R::id), core::field("resetType", &R::reset_type),
                      core::field("status", &R::status), core::field("grantedAt", &R::granted_at),
                      core::field("expiresAt", &R::expires_at), core::field("title", &R::title),
                      core::field("description", &R::description)};
}

struct CodexRateLimits {
    std::optional<CodexRateLimitWindow> five_hour;
    std::optional<CodexRateLimitWindow> weekly;
    std::optional<std::string> plan_type;
    std::string source;  // "rollout" or "appServer"
    std::optional<CodexCredits> credits;
    std::optional<CodexSpendLimit> individual_limit;
    std::optional<std::string> rate_limit_reached_type;
    std::optional<std::int64_t> reset_credits_available;
    std::optional<std::vector<CodexResetCredit>> reset_credits;
};
constexpr auto fields_of(const CodexRateLimits*) {
    using R = CodexRateLimits;
    return std::tuple{core::field("fiveHour", &R::five_hour), core::field("weekly", &R::weekly),
                      core::field("planType", &R::plan_type), core::field("source", &R::source),
                      core::field("credits", &R::credits), core::field("individualLimit", &R::individual_limit),
                      core::field("rateLimitReachedType", &R::rate_limit_reached_type),
                      core::field("resetCreditsAvailable", &R::reset_credits_available),
                      core::field("resetCredits", &R::reset_credits)};
}
nlohmann::ordered_json to_json(const CodexRateLimits& limits);

// The credits rule: an object whose `has_credits` (or, only when that key is missing,
// `hasCredits`) is a boolean; none otherwise.
std::optional<CodexCredits> read_credits(const nlohmann::json* value);
// The reset credits of an array: objects with a string `id`, in order.
std::vector<CodexResetCredit> parse_reset_credits(const nlohmann::json& array);

// Condenses rollout lines (only those mentioning "rate_limits" are parsed); windows that reset at
// or before `now` (Unix seconds) are dropped; none when no window remains. Never fails.
std::optional<CodexRateLimits> read_rate_limits_rollout(const std::vector<std::string>& lines, std::int64_t now);

// The record of an `account/rateLimits/read` answer, or why it holds none.
Result<CodexRateLimits> rate_limits_from_app_server(const nlohmann::json& result);

// Command output as lines: split at "\n", a trailing "\r" removed, no empty last line.
std::vector<std::string> split_output_lines(const std::string& text);

// The script that prints the rate-limit lines of the last 14 days' rollout files on a host.
std::string remote_rate_limit_script();

}  // namespace tarnlex::providers::codex
