/*
 * Words the errors that read_record and its helpers report, and turns a record's array form into
 * the object form they read. The header's templates detect what is wrong and hand the found value
 * here. For an array, read_record calls sequence_as_object first, then reads the resulting object
 * by key.
 */
#include "core/record_read.h"

#include <fmt/format.h>

#include "core/json_decode.h"
#include "core/json_utils.h"

namespace tarnlex::core {
namespace record_read_detail {

AppError mismatch_error(const nlohmann::json& found, const Mismatch& mismatch, std::string_view key,
                        const RecordForm& form) {
    std::string text;
    if (!mismatch.out_of_range) text = invalid_type(found, mismatch.wanted);
    else if (form.key_in_errors) text = fmt::format("invalid value: {}, expected {}", dump_json(found), mismatch.wanted);
    else text = fmt::format("invalid value: integer `{}`, expected {}", dump_json(found), mismatch.wanted);
    if (form.key_in_errors) text += fmt::format(" at field `{}`", key);
    return AppError::json(std::move(text));
}

AppError missing_field(std::string_view key) { return AppError::json(fmt::format("missing field `{}`", key)); }

// Takes neither form nor key, so this error never names the member that held the value, even when
// key_in_errors is set.
AppError not_a_record(const nlohmann::json& found, std::string_view name) {
    return AppError::json(invalid_type(found, fmt::format("struct {}", name)));
}

}  // namespace record_read_detail

Result<nlohmann::json> sequence_as_object(const nlohmann::json& values, std::span<const std::string_view> keys,
                                          std::string_view name) {
    // Must come before the loop: indexing a const json array past its end is undefined.
    if (values.size() != keys.size())
        return std::unexpected(AppError::json(
            fmt::format("invalid length {}, expected struct {} with {} elements", values.size(), name, keys.size())));
    nlohmann::json object = nlohmann::json::object();
    for (std::size_t i = 0; i < keys.size(); ++i) object[std::string(keys[i])] = values[i];
    return object;
}

}  // namespace tarnlex::core
