/*
 * Splits file text into lines, parses a line and picks typed members out of the result, answering
 * null or none where the shape does not fit. The helpers check the kind of a value before reading
 * it, since nlohmann's get throws on a mismatched type. Views and pointers returned here point
 * into the caller's text or JSON value, which must outlive them.
 */
#include "providers/json_lines.h"

#include <algorithm>
#include <limits>

#include "core/json_utils.h"
#include "core/text.h"

namespace tarnlex::providers {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        // Empty lines are kept but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

nlohmann::json parse_json_line(std::string_view line) {
    if (core::trim(line).empty()) return nullptr;
    auto value = core::parse_json(line);
    // A line holding the literal null gives the same answer as a broken one, so callers cannot
    // tell them apart.
    return value.is_discarded() ? nlohmann::json() : value;
}

const std::string* string_member(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool type_is(const nlohmann::json& record, std::string_view type) {
    const auto* t = string_member(record, "type");
    return t && *t == type;
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

std::optional<std::int64_t> i64_value(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // Anything above 9223372036854775807 has no signed counterpart and would turn negative in
        // the cast.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::string> content_text(const nlohmann::json& content, std::initializer_list<std::string_view> types) {
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return std::nullopt;
    std::optional<std::string> out;
    for (const auto& part : content) {
        const auto* type = string_member(part, "type");
        const auto* text = string_member(part, "text");
        if (!type || !text || std::find(types.begin(), types.end(), *type) == types.end()) continue;
        // The blank goes in only between texts: parts "a" and "b" give "a b", a lone "a" stays
        // "a".
        out = out ? *out + " " + *text : *text;
    }
    return out;
}

const nlohmann::json& member_at(const nlohmann::json& obj, std::initializer_list<std::string_view> keys) {
    // Static, so that the reference returned for a missing step stays valid after the call.
    static const nlohmann::json kNull;
    const nlohmann::json* at = &obj;
    for (auto key : keys) {
        if (!at->is_object()) return kNull;
        auto it = at->find(key);
        if (it == at->end()) return kNull;
        at = &*it;
    }
    return *at;
}

}  // namespace tarnlex::providers
