/*
 * Converts the pet's settings between three forms: text rows in the settings store, JSON from the
 * page and the in-memory `PetConfig`. One table of names, kinds and defaults drives each
 * conversion and also the page's type text, so a new setting of an existing kind needs just a new
 * row there. Reading the store is lenient and falls back to the default member by member, while
 * reading the page's JSON is strict and stops at the first mismatch. Writing expects a complete,
 * correctly typed record, as the functions here produce.
 */
#include "pet_pack/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "core/json_utils.h"
#include "core/record_type.h"
#include "core/text.h"
#include "database/database.h"
#include "database/json_fields.h"
#include "database/settings.h"

namespace tarnlex::pet_pack {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Decides how a member is parsed, checked, stored and typed for the page. A new kind needs a case
// in `ts_type_of`, `read_stored`, `stored_text` and `pet_config_from_json`.
enum class Kind {
    Bool,
    Number,
    Text,          // an empty stored text keeps the default
    TextAsStored,  // the empty text is taken
    Map,
};

struct Member {
    std::string_view name;
    Kind kind;
    // Must match `kind`: `stored_text` reads the value back by kind, and a default of another type
    // would make that read throw.
    ordered_json fallback;
};

const std::vector<Member>& members() {
    // The row order is the order of the record's members, of the type text and of the writes. The
    // name is also part of the storage key, so renaming a row leaves the value stored under the
    // old name unread. Numbers are written as doubles (10.0, not 10) to match what the readers
    // produce.
    static const std::vector<Member> table = {
        {"enabled", Kind::Bool, true},
        {"activePackId", Kind::Text, "spirit"},
        {"scale", Kind::Number, 1.0},
        {"opacity", Kind::Number, 1.0},
        {"clickThrough", Kind::Bool, false},
        {"posX", Kind::Number, -1.0},
        {"posY", Kind::Number, -1.0},
        {"autoGreet", Kind::Bool, true},
        {"sitReminder", Kind::Bool, false},
        {"longTaskAlert", Kind::Bool, true},
        {"longTaskMinutes", Kind::Number, 10.0},
        {"idleTalk", Kind::Bool, true},
        {"errorAlert", Kind::Bool, true},
        {"suggestionTarget", Kind::Text, "terminal"},
        {"persona", Kind::TextAsStored, ""},
        {"pomodoroWorkMin", Kind::Number, 25.0},
        {"pomodoroBreakMin", Kind::Number, 5.0},
        {"pomodoroAutoLoop", Kind::Bool, true},
        {"pomodoroToday", Kind::Number, 0.0},
        {"pomodoroTodayDate", Kind::TextAsStored, ""},
        {"wander", Kind::Bool, false},
        {"edgeSnap", Kind::Bool, true},
        {"edgeHide", Kind::Bool, true},
        {"hidden", Kind::Bool, false},
        {"hiddenSide", Kind::Text, "right"},
        {"intimacy", Kind::Number, 0.0},
        {"lastDailyBonus", Kind::TextAsStored, ""},
        {"lastInteractAt", Kind::TextAsStored, ""},
        {"chatUseContext", Kind::Bool, true},
        {"chatHistoryTurns", Kind::Number, 6.0},
        {"chatContextChars", Kind::Number, 1500.0},
        {"chatMemory", Kind::TextAsStored, ""},
        {"chatAutoMemory", Kind::Bool, true},
        {"chatAgent", Kind::Bool, true},
        {"equipped", Kind::Map, ordered_json::object()},
        {"autoSwitchPack", Kind::Bool, false},
        {"autoSwitchMin", Kind::Number, 30.0},
        {"instanceBadge", Kind::Text, "auto"},
    };
    return table;
}

std::string key_of(const Member& m) { return fmt::format("pet.{}", m.name); }

std::string_view ts_type_of(Kind kind) {
    switch (kind) {
        case Kind::Bool: return "boolean";
        case Kind::Number: return "number";
        case Kind::Text:
        case Kind::TextAsStored: return "string";
        case Kind::Map: return "Record<string, string>";
    }
    return "unknown";
}

// True for an empty object too, since there is no value to fail the test.
bool is_text_map(const json& value) {
    return value.is_object() && std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); });
}

// The stored text of a member as its JSON value; nothing keeps the default.
std::optional<ordered_json> read_stored(const Member& m, const std::string& text) {
    switch (m.kind) {
        // Any text other than exactly "true" reads as false, even where the default is true: "1"
        // or "True" switches the setting off.
        case Kind::Bool: return ordered_json(text == "true");
        case Kind::Number:
            if (auto n = parse_number_text(text)) return ordered_json(*n);
            return std::nullopt;
        case Kind::Text:
            if (text.empty()) return std::nullopt;
            return ordered_json(text);
        case Kind::TextAsStored: return ordered_json(text);
        case Kind::Map: {
            const json value = core::parse_json(text);
            // One value that is not a string rejects the whole map, and the default is used
            // instead of the entries that were fine.
            if (value.is_discarded() || !is_text_map(value)) return std::nullopt;
            return ordered_json(value);
        }
    }
    return std::nullopt;
}

// The inverse of `read_stored`. The typed reads throw on a value of the wrong type, so the record
// must have been checked before it gets here.
std::string stored_text(const Member& m, const ordered_json& value) {
    switch (m.kind) {
        case Kind::Bool: return value.get<bool>() ? "true" : "false";
        case Kind::Number: return number_text(value.get<double>());
        case Kind::Text:
        case Kind::TextAsStored: return value.get<std::string>();
        case Kind::Map:
            try {
                return core::dump_json(value);
            } catch (const std::exception&) {
                return "{}";
            }
    }
    return {};
}

// Folds the first argument alone; the second must already be lower case.
bool ascii_iequals(std::string_view a, std::string_view b) { return core::ascii_lower(a) == b; }

}  // namespace

std::optional<double> parse_number_text(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    // The sign is taken off by hand because `std::from_chars` does not accept a leading "+". A
    // second sign fails the digit scan, so "--5" is refused.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // These words are matched before the scan, which accepts digits alone. `number_text` can write
    // them for non-finite values, so such values can be read back.
    if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // digits [. digits] [e [sign] digits], with a digit somewhere in the mantissa
    std::size_t i = 0, digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    }
    // One digit on either side of the point is enough for the scan: ".5" has one, "." has none and
    // is refused.
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        const std::size_t start = i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
        if (i == start) return std::nullopt;
    }
    // Anything left over, such as the space in "5 " or the unit in "5px", refuses the whole text
    // rather than reading a prefix.
    if (i != body.size()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // An exponent past the range: infinity or zero, as a decimal reader rounds it.
        const bool tiny = body.find("e-") != std::string_view::npos || body.find("E-") != std::string_view::npos;
        // "1e400" becomes infinity, and "1e-400", which contains "e-", becomes zero.
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc() || end != body.data() + body.size()) {
        return std::nullopt;
    }
    // The sign goes on last, so it also reaches the out-of-range results: "-1e400" gives negative
    // infinity.
    return negative ? -value : value;
}

std::string number_text(double value) {
    // Room for any finite double in fixed notation: the largest has 309 digits before the point,
    // and the smallest run to about 327 characters with sign and leading zeros.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf, end);
}

PetConfig default_pet_config() {
    PetConfig config;
    // Filling in table order fixes the member order, since `ordered_json` keeps insertion order.
    // `get_pet_config` later overwrites existing members, which does not move them.
    for (const auto& m : members()) config.members[std::string(m.name)] = m.fallback;
    return config;
}

Result<PetConfig> pet_config_from_json(const json& value) {
    using database::json_fields::invalid_type;
    if (!value.is_object()) return std::unexpected(AppError::json(fmt::format("invalid type: {}, expected struct PetConfig", database::json_fields::describe(value))));
    PetConfig config;
    // Walks the table rather than the input, so unknown members are skipped and the first error
    // reported follows table order. No partial record is returned on failure.
    for (const auto& m : members()) {
        const std::string name(m.name);
        auto it = value.find(name);
        if (it == value.end()) return std::unexpected(AppError::json(fmt::format("missing field `{}`", name)));
        const json& v = *it;
        switch (m.kind) {
            case Kind::Bool:
                if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean", name));
                break;
            case Kind::Number:
                if (!v.is_number()) return std::unexpected(invalid_type(v, "f64", name));
                // An integer such as 25 is stored as the double 25.0, like the defaults. The
                // `continue` skips the plain copy at the end of the loop, which would put the
                // integer back.
                config.members[name] = v.get<double>();
                continue;
            case Kind::Text:
            case Kind::TextAsStored:
                if (!v.is_string()) return std::unexpected(invalid_type(v, "a string", name));
                break;
            case Kind::Map:
                if (!v.is_object()) return std::unexpected(invalid_type(v, "a map", name));
                // The error path names the entry as well as the member: a number under "hat" in
                // `equipped` is reported at "equipped.hat".
                for (const auto& [k, item] : v.items())
                    if (!item.is_string()) return std::unexpected(invalid_type(item, "a string", name + "." + k));
                break;
        }
        config.members[name] = ordered_json(v);
    }
    return config;
}

ordered_json to_json(const PetConfig& config) { return config.members; }

// The page's type of the settings, made from the same table that reads and writes them.
core::RecordType record_type(const PetConfig*) {
    std::string type = "{";
    // The text starts as a lone "{", so a length above 1 means a member is already there and a
    // separator is due: "{ enabled: boolean; activePackId: string".
    for (const auto& m : members()) type += fmt::format("{}{}: {}", type.size() > 1 ? "; " : " ", m.name, ts_type_of(m.kind));
    return {"PetConfig", type + " }", default_pet_config().members.dump()};
}

Result<PetConfig> get_pet_config(database::Database& db) {
    PetConfig config = default_pet_config();
    for (const auto& m : members()) {
        // A failing database ends the read with its error, whereas a missing row or an unreadable
        // text leaves the default in place.
        const auto stored = TRY(database::get_setting(db, db.main(), key_of(m)));
        if (!stored) continue;
        if (auto value = read_stored(m, *stored)) config.members[std::string(m.name)] = std::move(*value);
    }
    return config;
}

Result<void> set_pet_config(database::Database& db, const PetConfig& config) {
    // `at` throws if the record lacks a member, so a `PetConfig` filled by hand must hold each
    // name in the table.
    for (const auto& m : members()) TRY(database::set_setting(db, db.main(), key_of(m), stored_text(m, config.members.at(std::string(m.name)))));
    return {};
}

}  // namespace tarnlex::pet_pack
