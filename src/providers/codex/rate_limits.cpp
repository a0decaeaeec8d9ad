/*
 * Turns Codex's two forms of rate-limit data into one CodexRateLimits: snake_case events from
 * rollout lines, and the camelCase result of the app-server. Both readers sort windows by length
 * into the five-hour or the weekly field, and neither returns a record without at least one
 * window. They differ in how they choose: the rollout reader keeps the latest event for each
 * value, the app-server reader the most used window. The script at the end gathers matching
 * rollout lines through a shell.
 */
#include "providers/codex/rate_limits.h"

#include "core/agent_tools.h"
#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/say.h"

#include <fmt/format.h>
#include <limits>

namespace tarnlex::providers::codex {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Returns a pointer into `object`, valid only as long as that JSON lives. Anything but an object
// gives null, so lookups can be chained without throwing. A key whose value is JSON null still
// yields a pointer.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_at(const json& object, const char* key) {
    const json* v = member(object, key);
    return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

std::optional<double> number_at(const json& object, const char* key) {
    const json* v = member(object, key);
    return v && v->is_number() ? std::optional<double>(v->get<double>()) : std::nullopt;
}

// A JSON integer that fits a signed 64-bit value; a fraction counts as absent.
std::optional<std::int64_t> integer_of(const json* v) {
    if (!v || !v->is_number_integer()) return std::nullopt;
    // nlohmann stores large positive numbers as unsigned; 9223372036854775808 would turn negative
    // in the signed conversion below.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return v->get<std::int64_t>();
}
std::optional<std::int64_t> integer_at(const json& object, const char* key) { return integer_of(member(object, key)); }

constexpr double kDayMinutes = 1440;

// 10080 minutes is long, 300 is short. Exactly 1440 and a missing length count as short.
bool is_long_window(const CodexRateLimitWindow& w) { return w.window_minutes && *w.window_minutes > kDayMinutes; }

// One slot of the rollout reader: a value and the timestamp text of its event.
template <class T>
struct Slot {
    std::optional<T> value;
    std::string stamp;
    // Only a strictly later stamp replaces a value, so on a tie the first offer stays. Stamps are
    // compared as text, which follows time only while they share one fixed-width format and zone.
    // An empty stamp can fill an empty slot but never displaces anything.
    void offer(T v, const std::string& event_stamp) {
        if (value && !(event_stamp > stamp)) return;
        value = std::move(v);
        stamp = event_stamp;
    }
};

}  // namespace

ordered_json to_json(const CodexRateLimits& l) { return core::record_json(l); }
core::RecordType record_type(const CodexRateLimits*) { return core::record_type_of<CodexRateLimits>("CodexRateLimits"); }

// Accepts both spellings, as both readers call it. Without a boolean has_credits there is no
// record at all, while a missing `unlimited` just means false.
std::optional<CodexCredits> read_credits(const json* value) {
    if (!value || !value->is_object()) return std::nullopt;
    const json* has = member(*value, "has_credits");
    if (!has) has = member(*value, "hasCredits");
    if (!has || !has->is_boolean()) return std::nullopt;
    CodexCredits c;
    c.has_credits = has->get<bool>();
    const json* unlimited = member(*value, "unlimited");
    c.unlimited = unlimited && unlimited->is_boolean() && unlimited->get<bool>();
    c.balance = string_at(*value, "balance");
    return c;
}

std::vector<CodexResetCredit> parse_reset_credits(const json& array) {
    std::vector<CodexResetCredit> out;
    if (!array.is_array()) return out;
    for (const auto& item : array) {
        auto id = string_at(item, "id");
        // The id is required; the other fields may be none.
        if (!id) continue;
        out.push_back({*id, string_at(item, "resetType"), string_at(item, "status"), integer_at(item, "grantedAt"),
                       integer_at(item, "expiresAt"), string_at(item, "title"), string_at(item, "description")});
    }
    return out;
}

// Each slot is filled on its own, so the result can combine the plan of one event with the window
// of another. Lines may come in any order.
std::optional<CodexRateLimits> read_rate_limits_rollout(const std::vector<std::string>& lines, std::int64_t now) {
    Slot<CodexRateLimitWindow> short_slot, long_slot;
    Slot<std::string> plan, reached;
    Slot<CodexCredits> credits;
    for (const auto& line : lines) {
        if (line.find("rate_limits") == std::string::npos) continue;
        const json event = core::parse_json(line);
        if (event.is_discarded() || string_at(event, "type") != "event_msg") continue;
        const json* payload = member(event, "payload");
        if (!payload || string_at(*payload, "type") != "token_count") continue;
        const json* snapshot = member(*payload, "rate_limits");
        if (!snapshot || !snapshot->is_object()) continue;
        // A missing timestamp becomes "", which sorts before every real one.
        const std::string stamp = string_at(event, "timestamp").value_or("");

        if (auto p = string_at(*snapshot, "plan_type")) plan.offer(*p, stamp);
        if (auto c = read_credits(member(*snapshot, "credits"))) credits.offer(*c, stamp);
        if (auto r = string_at(*snapshot, "rate_limit_reached_type")) reached.offer(*r, stamp);
        for (const char* key : {"primary", "secondary"}) {
            const json* entry = member(*snapshot, key);
            if (!entry || !entry->is_object()) continue;
            auto used = number_at(*entry, "used_percent");
            if (!used) continue;
            CodexRateLimitWindow w{*used, number_at(*entry, "window_minutes"), integer_at(*entry, "resets_at"),
                                   number_at(*entry, "resets_in_seconds"),
                                   stamp.empty() ? std::nullopt : std::optional<std::string>(stamp)};
            // Once a window has reset, its percentage no longer applies. With now = 1000,
            // resets_at 1000 is dropped and 1001 kept; a missing, zero or negative value is not
            // taken as expired.
            if (w.resets_at && *w.resets_at > 0 && *w.resets_at <= now) continue;
            (is_long_window(w) ? long_slot : short_slot).offer(w, stamp);
        }
    }
    // A plan or credits alone do not make a record.
    if (!short_slot.value && !long_slot.value) return std::nullopt;
    CodexRateLimits out;
    out.five_hour = short_slot.value;
    out.weekly = long_slot.value;
    out.plan_type = plan.value;
    out.source = "rollout";
    out.credits = credits.value;
    out.rate_limit_reached_type = reached.value;
    return out;
}

Result<CodexRateLimits> rate_limits_from_app_server(const json& result) {
    auto has_window = [](const json& v) {
        const json* p = member(v, "primary");
        const json* s = member(v, "secondary");
        return (p && p->is_object()) || (s && s->is_object());
    };
    const json* snapshot = nullptr;
    // Order of choice: the direct snapshot if it has a window object, then the entry named
    // "codex", then the first entry in key order that has one.
    if (const json* direct = member(result, "rateLimits"); direct && has_window(*direct)) {
        snapshot = direct;
    } else if (const json* by_id = member(result, "rateLimitsByLimitId"); by_id && by_id->is_object()) {
        // Taken without testing for windows; if it has none, the call fails further down instead
        // of showing another limit's numbers.
        if (const json* codex = member(*by_id, "codex")) {
            snapshot = codex;
        } else {
            for (const auto& [key, value] : by_id->items())
                if (has_window(value)) {
                    snapshot = &value;
                    break;
                }
        }
    }
    if (!snapshot) return std::unexpected(AppError::custom(core::say("providers.no_rate_snapshot", "app-server 响应里没有可用的额度快照")));

    CodexRateLimits out;
    out.source = "appServer";
    for (const char* key : {"primary", "secondary"}) {
        const json* entry = member(*snapshot, key);
        if (!entry || !entry->is_object()) continue;
        auto used = number_at(*entry, "usedPercent");
        if (!used) continue;
        CodexRateLimitWindow w{*used, number_at(*entry, "windowDurationMins"), integer_at(*entry, "resetsAt"), std::nullopt,
                               std::nullopt};
        auto& slot = is_long_window(w) ? out.weekly : out.five_hour;
        // When both windows fall into one class, the fuller one wins: 40 and 70 percent give 70. A
        // tie keeps `primary`.
        if (!slot || w.used_percent > slot->used_percent) slot = w;
    }
    if (!out.five_hour && !out.weekly) return std::unexpected(AppError::custom(core::say("providers.no_rate_windows", "app-server 返回的快照里没有任何窗口")));
    out.plan_type = string_at(*snapshot, "planType");
    out.credits = read_credits(member(*snapshot, "credits"));
    if (const json* spend = member(*snapshot, "individualLimit"); spend && spend->is_object()) {
        auto limit = string_at(*spend, "limit");
        auto used = string_at(*spend, "used");
        // Both amounts must be strings, otherwise the whole spend limit is left out.
        if (limit && used) {
            // Picks by presence, not by type: a snake_case key holding null stops the camelCase
            // one from being tried.
            auto first_present = [&](const char* a, const char* b) { return member(*spend, a) ? member(*spend, a) : member(*spend, b); };
            const auto remaining = integer_of(first_present("remaining_percent", "remainingPercent"));
            // Percentage and reset time start at 0, and the percentage stays there if it is absent
            // or does not fit 32 bits.
            CodexSpendLimit s{*limit, *used, 0, integer_of(first_present("resets_at", "resetsAt")).value_or(0)};
            if (remaining && *remaining >= std::numeric_limits<std::int32_t>::min() &&
                *remaining <= std::numeric_limits<std::int32_t>::max())
                s.remaining_percent = static_cast<std::int32_t>(*remaining);
            out.individual_limit = s;
        }
    }
    out.rate_limit_reached_type = string_at(*snapshot, "rateLimitReachedType");
    // The reset credits sit beside the snapshot in the result, not inside it.
    if (const json* resets = member(result, "rateLimitResetCredits")) {
        out.reset_credits_available = integer_at(*resets, "availableCount");
        // An empty array is stored as an empty list, whereas an absent one leaves the field unset.
        if (const json* list = member(*resets, "credits"); list && list->is_array()) out.reset_credits = parse_reset_credits(*list);
    }
    return out;
}

// Blank lines are kept, but a final line feed adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_output_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// A missing folder ends the script with status 0 and no output, so it reads as no data and not as
// a failure. Only files changed within the last 14 days are searched. `grep -h` leaves out file
// names, so each output line stays plain JSON for the rollout reader.
std::string remote_rate_limit_script() {
    return fmt::format("\n"
                       "        cd \"{}/sessions\" 2>/dev/null || exit 0\n"
                       "        find . -type f -name 'rollout-*.jsonl' -mtime -14 2>/dev/null | while IFS= read -r f; do\n"
                       "            grep -h 'rate_limits' \"$f\" 2>/dev/null\n"
                       "        done\n"
                       "    ",
                       core::kCodexTool.remote_home);
}

}  // namespace tarnlex::providers::codex
