/*
 * Turns parsed JSON into typed C++ values and reports each mismatch as an AppError. Text goes
 * through parse_strict first; a record that may come as an array then passes object_form, and
 * FieldReader::of checks that the result is an object before its members are read by key. The
 * readers share find, which keeps an absent member apart from a null one, and invalid_type, which
 * words the type errors.
 */
#include "database/json_fields.h"
#include "core/json_decode.h"
#include "core/json_utils.h"
#include "core/record_read.h"
#include "database/json_object_form.h"

namespace tarnlex::database::json_fields {

Result<nlohmann::json> parse_strict(std::string_view text) {
    std::optional<core::RepeatedKey> repeated;
    try {
        auto value = core::parse_json_or_throw(text, repeated);
        // The parser hands a repeated key back through `repeated`, so it has to be looked at
        // before the value is used: {"a":1,"a":2} is refused here.
        if (repeated) return std::unexpected(AppError::json(fmt::format("duplicate field `{}`", repeated->key)));
        return value;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AppError::json(e.what()));
    }
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

std::string describe(const nlohmann::json& value) { return core::unexpected_text(value); }

AppError invalid_type(const nlohmann::json& value, std::string_view wanted, std::string_view key) {
    return AppError::json(fmt::format("{} at field `{}`", core::invalid_type(value, wanted), key));
}

Result<std::vector<std::string>> as_text_list(const nlohmann::json& value, std::string_view key) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence", key));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        // One item of another type, null included, fails the whole list; the error names the
        // list's key, not the item's position.
        if (!item.is_string()) return std::unexpected(invalid_type(item, "a string", key));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<nlohmann::json> object_form(const nlohmann::json& value, std::span<const std::string_view> keys,
                                   std::string_view record) {
    // An object or scalar passes unchecked; FieldReader::of refuses the scalar later.
    if (!value.is_array()) return value;
    return core::sequence_as_object(value, keys, record);
}

Result<FieldReader> FieldReader::of(const nlohmann::json& value, std::string_view record) {
    if (!value.is_object())
        return std::unexpected(AppError::json(fmt::format("invalid type: {}, expected struct {}", describe(value), record)));
    // The reader keeps the address of value and copies nothing, so value must outlive it; a
    // temporary would leave it dangling.
    return FieldReader(value);
}

const nlohmann::json* FieldReader::find(std::string_view key) const {
    auto it = object_->find(std::string(key));
    // The pointer leads into the object itself; nullptr means absent, while a null member gives a
    // valid pointer.
    return it == object_->end() ? nullptr : &*it;
}

Result<std::string> FieldReader::text(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr) return std::unexpected(AppError::json(fmt::format("missing field `{}`", key)));
    // A null member lands here as a type error, not as a missing field.
    if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string", key));
    return v->get<std::string>();
}

Result<std::optional<std::string>> FieldReader::optional_text(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string", key));
    return std::optional<std::string>(v->get<std::string>());
}

Result<bool> FieldReader::boolean(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr) return std::unexpected(AppError::json(fmt::format("missing field `{}`", key)));
    if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean", key));
    return v->get<bool>();
}

Result<std::optional<bool>> FieldReader::optional_boolean(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean", key));
    return std::optional<bool>(v->get<bool>());
}

Result<std::vector<std::string>> FieldReader::text_list(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr) return std::unexpected(AppError::json(fmt::format("missing field `{}`", key)));
    return as_text_list(*v, key);
}

Result<std::optional<std::vector<std::string>>> FieldReader::optional_text_list(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::vector<std::string>>{};
    // An empty array gives a present but empty list, distinct from the no value given for null.
    return std::optional<std::vector<std::string>>(TRY(as_text_list(*v, key)));
}

}  // namespace tarnlex::database::json_fields
