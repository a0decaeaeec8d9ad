#pragma once
// The quota monitor's area: one snapshot of quota meters per watched account, read from each
// vendor on a schedule, with notices before a limit. It never stalls a caller (every request and
// child has a deadline) and never costs a user a login (credentials are only ever replaced by
// fresher ones, and a failed refresh keeps what was there).
//
// This file: one meter of an account, its JSON form (stored in `quota_account_state.meters` and
// sent to the page) and the rules every fetcher and the schedule share.
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record_type.h"
#include "quota_monitor/clock.h"

namespace tarnlex::quota_monitor {

enum class MeterKind { Window, Requests, Credits, Balance, Pool };
constexpr std::array<std::string_view, 5> words_of(const MeterKind*) { return {"window", "requests", "credits", "balance", "pool"}; }
enum class Entitlement { Limited, Unlimited, Unsupported };
constexpr std::array<std::string_view, 3> words_of(const Entitlement*) { return {"limited", "unlimited", "unsupported"}; }

struct QuotaMeter {
    std::string id;     // "<tool prefix>:<window>", also the notification window key
    std::string label;  // short human label
    MeterKind kind = MeterKind::Window;
    Entitlement entitlement = Entitlement::Limited;
    std::optional<double> used_percent;
    std::optional<double> remaining_percent;
    std::optional<double> used;
    std::optional<double> limit;
    std::optional<double> remaining;
    std::optional<std::string> unit;
    std::optional<std::string> resets_at;  // RFC 3339
    bool counts_toward_health = true;

    // None unless limited; else usedPercent, else 100 - remainingPercent.
    std::optional<double> effective_used_percent() const;
    std::optional<SystemTime> reset_time() const;
    // The recorded usage belongs to a window that has already reset.
    bool is_stale(SystemTime now) const;
    // Drops numbers that mean nothing (not limited, not finite) and derives what the others imply.
    void normalize();
    // Whether the meter says anything worth keeping.
    bool holds_value() const;

    bool operator==(const QuotaMeter&) const = default;
};

std::string_view kind_text(MeterKind kind);
std::string_view entitlement_text(Entitlement entitlement);

// Members without a value, or with a number that is not finite, are left out.
nlohmann::ordered_json to_json(const QuotaMeter& meter);
core::RecordType record_type(const QuotaMeter*);
nlohmann::ordered_json to_json(const std::vector<QuotaMeter>& meters);
// The stored form: a compact JSON array; members without a value are left out.
std::string meters_to_text(const std::vector<QuotaMeter>& meters);
// Strict: one element that repeats a member, misses id/label/kind, names an unknown kind or
// entitlement, or has a value of the wrong type makes the whole list unreadable (the error says why).
Result<std::vector<QuotaMeter>> meters_from_text(std::string_view text);

// A limited window meter that counts toward health.
QuotaMeter window_meter(std::string id, std::string label, double used_percent, std::optional<std::string> resets_at);

}  // namespace tarnlex::quota_monitor
