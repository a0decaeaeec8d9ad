/*
 * Reads, completes and writes quota meters, whose text form is a JSON array. Reading is strict:
 * one bad element makes meters_from_text refuse the whole text. normalize fills in figures that
 * follow from others, and the query methods then work on the fields as they stand. Neither reading
 * nor writing normalises, so a caller that wants derived figures must do it first.
 */
#include "quota_monitor/meter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>

#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/rfc3339.h"

namespace tarnlex::quota_monitor {
namespace {

using json = nlohmann::json;

// Both directions need a word's index to equal its enumerator's value: kind_text and
// entitlement_text index with the enum, and enum_of casts the index back.
constexpr auto kKindTexts = words_of(static_cast<const MeterKind*>(nullptr));
constexpr auto kEntitlementTexts = words_of(static_cast<const Entitlement*>(nullptr));

template <class E, std::size_t N>
std::optional<E> enum_of(const std::array<std::string_view, N>& texts, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (texts[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// Carries the reason out of the nested readers; meters_from_text catches it and turns it into an
// AppError, so other callers of meter_of would have to do the same.
struct MeterFormatError {
    std::string why;
};

// Missing and null both read as absent. A number inside a string, such as "80", is an error here,
// unlike in lenient_number.
std::optional<double> number_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) throw MeterFormatError{fmt::format("{} 不是数字", key)};
    return it->get<double>();
}

// With required set, a missing member throws and null fails the string check below, so the result
// always holds a value and meter_of may dereference it directly.
std::optional<std::string> text_member(const json& object, const char* key, bool required) {
    auto it = object.find(key);
    if (it == object.end() || (!required && it->is_null())) {
        if (required) throw MeterFormatError{fmt::format("缺少 {}", key)};
        return std::nullopt;
    }
    if (!it->is_string()) throw MeterFormatError{fmt::format("{} 不是字符串", key)};
    return it->get<std::string>();
}

QuotaMeter meter_of(const json& item) {
    if (!item.is_object()) throw MeterFormatError{"元素不是对象"};
    QuotaMeter m;
    m.id = *text_member(item, "id", true);
    m.label = *text_member(item, "label", true);
    const auto kind = *text_member(item, "kind", true);
    auto k = enum_of<MeterKind>(kKindTexts, kind);
    if (!k) throw MeterFormatError{fmt::format("未知的 kind: {}", kind)};
    m.kind = *k;
    // An absent entitlement, like an absent countsTowardHealth below, keeps the default of
    // QuotaMeter, whereas an unknown word is an error.
    if (auto e = text_member(item, "entitlement", false)) {
        auto parsed = enum_of<Entitlement>(kEntitlementTexts, *e);
        if (!parsed) throw MeterFormatError{fmt::format("未知的 entitlement: {}", *e)};
        m.entitlement = *parsed;
    }
    m.used_percent = number_member(item, "usedPercent");
    m.remaining_percent = number_member(item, "remainingPercent");
    m.used = number_member(item, "used");
    m.limit = number_member(item, "limit");
    m.remaining = number_member(item, "remaining");
    m.unit = text_member(item, "unit", false);
    m.resets_at = text_member(item, "resetsAt", false);
    if (auto it = item.find("countsTowardHealth"); it != item.end() && !it->is_null()) {
        if (!it->is_boolean()) throw MeterFormatError{"countsTowardHealth 不是布尔值"};
        m.counts_toward_health = it->get<bool>();
    }
    return m;
}

void drop_if_not_finite(std::optional<double>& value) {
    if (value && !std::isfinite(*value)) value.reset();
}

}  // namespace

std::string_view kind_text(MeterKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }
std::string_view entitlement_text(Entitlement e) { return kEntitlementTexts[static_cast<std::size_t>(e)]; }

// A stated used share wins over one derived from the remainder: with only remaining_percent 30 the
// answer is 70. Entitlements other than Limited have no used share.
std::optional<double> QuotaMeter::effective_used_percent() const {
    if (entitlement != Entitlement::Limited) return std::nullopt;
    if (used_percent) return used_percent;
    if (remaining_percent) return 100 - *remaining_percent;
    return std::nullopt;
}

// Reset text that does not parse is treated like a missing one. The cast is needed because the
// system clock's tick may be coarser than a nanosecond.
std::optional<SystemTime> QuotaMeter::reset_time() const {
    if (!resets_at) return std::nullopt;
    auto ns = core::parse_rfc3339_ns(*resets_at);
    if (!ns) return std::nullopt;
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(*ns)));
}

// The reset instant itself already counts as stale; a meter without a readable reset time never
// does.
bool QuotaMeter::is_stale(SystemTime now) const {
    auto reset = reset_time();
    return reset && *reset <= now;
}

void QuotaMeter::normalize() {
    // Figures have no meaning without a limited entitlement, so they are cleared and the meter is
    // taken out of the health reckoning.
    if (entitlement != Entitlement::Limited) {
        used_percent.reset();
        remaining_percent.reset();
        used.reset();
        limit.reset();
        remaining.reset();
        counts_toward_health = false;
        return;
    }
    // Has to run before the derivations, or a NaN or infinity would spread into the values
    // computed from it.
    for (auto* v : {&used_percent, &remaining_percent, &used, &limit, &remaining}) drop_if_not_finite(*v);
    // Comes before the percentages because they need remaining. Used 30 of limit 120 gives
    // remaining 90, then 75 percent remaining and 25 percent used; used 150 of 120 gives 0, 0 and
    // 100. Figures already present are not overwritten.
    if (!remaining && used && limit) remaining = std::max(*limit - *used, 0.0);
    // The check for a positive limit also keeps the divisions below from dividing by zero.
    if (limit && *limit > 0 && remaining) {
        if (!remaining_percent) remaining_percent = std::clamp(*remaining / *limit * 100, 0.0, 100.0);
        if (!used_percent && used) used_percent = std::clamp(*used / *limit * 100, 0.0, 100.0);
    }
}

// Tests whether the figures are present, not their size, so a remaining of 0 still counts. A limit
// alone does not.
bool QuotaMeter::holds_value() const {
    return entitlement != Entitlement::Limited || effective_used_percent() || remaining || used;
}

// These keys must match the ones meter_of reads, or written meters would not load again. Optional
// fields are left out when empty, which meter_of reads as absent.
constexpr auto fields_of(const QuotaMeter*) {
    using R = QuotaMeter;
    return std::tuple{core::field("id", &R::id),
                      core::field("label", &R::label),
                      core::field("kind", &R::kind),
                      core::field("entitlement", &R::entitlement),
                      core::field("usedPercent", &R::used_percent).absent_omitted(),
                      core::field("remainingPercent", &R::remaining_percent).absent_omitted(),
                      core::field("used", &R::used).absent_omitted(),
                      core::field("limit", &R::limit).absent_omitted(),
                      core::field("remaining", &R::remaining).absent_omitted(),
                      core::field("unit", &R::unit).absent_omitted(),
                      core::field("resetsAt", &R::resets_at).absent_omitted(),
                      core::field("countsTowardHealth", &R::counts_toward_health)};
}

nlohmann::ordered_json to_json(const QuotaMeter& m) {
    // Works on a copy so the caller's meter stays unchanged. JSON has no NaN or infinity, so such
    // figures are dropped and their keys omitted.
    QuotaMeter finite = m;
    for (auto* v : {&finite.used_percent, &finite.remaining_percent, &finite.used, &finite.limit, &finite.remaining})
        drop_if_not_finite(*v);
    return core::record_json(finite);
}
core::RecordType record_type(const QuotaMeter*) { return core::record_type_of<QuotaMeter>("QuotaMeter"); }

nlohmann::ordered_json to_json(const std::vector<QuotaMeter>& meters) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& m : meters) out.push_back(to_json(m));
    return out;
}

std::string meters_to_text(const std::vector<QuotaMeter>& meters) { return core::dump_json(to_json(meters)); }

Result<std::vector<QuotaMeter>> meters_from_text(std::string_view text) {
    std::optional<core::RepeatedKey> repeated;
    json doc;
    try {
        doc = core::parse_json_or_throw(text, repeated);
    } catch (const std::exception& e) {
        return std::unexpected(AppError::custom(std::string(e.what())));
    }
    // A repeated key comes back beside the document, so it is checked before any element is read;
    // otherwise one of the two values would be used silently.
    if (repeated) return std::unexpected(AppError::custom(fmt::format("重复的键: {}", repeated->key)));
    if (!doc.is_array()) return std::unexpected(AppError::custom(std::string("不是 JSON 数组")));
    std::vector<QuotaMeter> out;
    out.reserve(doc.size());
    try {
        for (const auto& item : doc) out.push_back(meter_of(item));
    } catch (const MeterFormatError& e) {
        return std::unexpected(AppError::custom(e.why));
    }
    return out;
}

// Kind, entitlement and counts_toward_health keep their QuotaMeter defaults; a caller needing
// others sets them on the result.
QuotaMeter window_meter(std::string id, std::string label, double used_percent, std::optional<std::string> resets_at) {
    QuotaMeter m;
    m.id = std::move(id);
    m.label = std::move(label);
    m.used_percent = used_percent;
    m.resets_at = std::move(resets_at);
    return m;
}

}  // namespace tarnlex::quota_monitor
