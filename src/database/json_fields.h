#pragma once
// Strict reading of the data store's records from JSON: duplicate keys refused at parse time,
// required fields named in the error, types checked. Errors are AppError::json.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarnlex::database::json_fields {

// Parses text; a key given twice in any object fails with "duplicate field `<key>`".
Result<nlohmann::json> parse_strict(std::string_view text);

// A text, or null when there is none (the records' optional text fields).
nlohmann::ordered_json optional_json(const std::optional<std::string>& text);

// Reads members of one object. A missing required member fails with "missing field `<key>`";
// a member of the wrong type with "invalid type: <found>, expected <wanted> at field `<key>`".
class FieldReader {
public:
    // Fails unless value is an object.
    static Result<FieldReader> of(const nlohmann::json& value, std::string_view record);

    Result<std::string> text(std::string_view key) const;
    // Absent and null give no value.
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    Result<std::vector<std::string>> text_list(std::string_view key) const;
    Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;

private:
    explicit FieldReader(const nlohmann::json& object) : object_(&object) {}
    const nlohmann::json* find(std::string_view key) const;
    const nlohmann::json* object_;
};

// The serde-style name of a JSON value's type, for error texts.
std::string describe(const nlohmann::json& value);
AppError invalid_type(const nlohmann::json& value, std::string_view wanted, std::string_view key);
Result<std::vector<std::string>> as_text_list(const nlohmann::json& value, std::string_view key);

}  // namespace tarnlex::database::json_fields
