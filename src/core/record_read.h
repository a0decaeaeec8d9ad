#pragma once
// A listed record read from JSON by the same field list that writes it (core/record_json.h),
// strictly: each key the list names is read by its member's type, keys it does not name are
// ignored (a key given twice is the parser's to refuse).
//
//   constexpr std::string_view record_name(const Point*) { return "Point"; }
//   Result<Point> point_from_json(const nlohmann::json& v) { return core::read_record<Point>(v); }
//
// A required member whose key is absent is "missing field `k`"; a std::optional takes an absent
// key and null as none, and an entry marked `absent_keeps()` leaves its member as the record
// starts it. Members are std::string, bool, the integer widths (range-checked), double,
// std::optional, std::vector, std::pair and std::tuple (an array of exactly its members) of those,
// nlohmann::json (any value, taken as it came), and records with a field list of their own (read
// by it, their errors unchanged). A value that is not an object is "invalid type: ..., expected
// struct <name>", the name given by `record_name(const T*)` beside the list.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::core {

// How a caller's errors are worded and which forms it takes.
struct RecordForm {
    // The stored records' wording names the key: "invalid type: null, expected a string at field
    // `k`", "invalid value: 3000000000, expected i32 at field `k`". The command arguments' does not:
    // "invalid type: null, expected a string", "invalid value: integer `3000000000`, expected i32".
    bool key_in_errors = true;
    // An array of the record's values in field order is read as its object (the sync file's
    // records may come so).
    bool sequence = false;
};

template <ListedRecord T>
Result<T> read_record(const nlohmann::json& value, const RecordForm& form = {});

// The array form of record `name`: values as the object of keys, one value a key in order; an
// array of another length is "invalid length 1, expected struct <name> with 2 elements".
Result<nlohmann::json> sequence_as_object(const nlohmann::json& values, std::span<const std::string_view> keys,
                                          std::string_view name);

namespace record_read_detail {

using record_json_detail::is_optional;
using record_json_detail::is_tuple;
using record_json_detail::is_vector;

// What a value failed to be, for the form to word.
struct Mismatch {
    std::string_view wanted;
    bool out_of_range = false;
};

AppError mismatch_error(const nlohmann::json& found, const Mismatch& mismatch, std::string_view key,
                        const RecordForm& form);
AppError missing_field(std::string_view key);
AppError not_a_record(const nlohmann::json& found, std::string_view name);

template <class V>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<V, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<V, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<V, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<V, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<V, std::uint64_t>) return "u64";
    else static_assert(sizeof(V) == 0, "no JSON name for this integer width");
}

template <class V>
std::optional<Mismatch> read_scalar(const nlohmann::json& v, V& slot) {
    if constexpr (std::is_same_v<V, std::string>) {
        if (!v.is_string()) return Mismatch{"a string"};
        slot = v.get<std::string>();
    } else if constexpr (std::is_same_v<V, bool>) {
        if (!v.is_boolean()) return Mismatch{"a boolean"};
        slot = v.get<bool>();
    } else if constexpr (std::is_integral_v<V>) {
        constexpr std::string_view name = integer_name<V>();
        if (!v.is_number_integer()) return Mismatch{name};
        const bool is_unsigned = v.is_number_unsigned();
        if (is_unsigned ? !std::in_range<V>(v.get<std::uint64_t>()) : !std::in_range<V>(v.get<std::int64_t>()))
            return Mismatch{name, true};
        slot = is_unsigned ? static_cast<V>(v.get<std::uint64_t>()) : static_cast<V>(v.get<std::int64_t>());
    } else if constexpr (std::is_same_v<V, double>) {
        if (!v.is_number()) return Mismatch{"f64"};
        slot = v.get<double>();
    } else {
        static_assert(sizeof(V) == 0, "a member of this type has no JSON reader");
    }
    return std::nullopt;
}

template <std::size_t N>
inline const std::string tuple_of_size = "a tuple of size " + std::to_string(N);

// An item of a vector or tuple is worded with its member's key.
template <class V>
Result<void> read_value(const nlohmann::json& v, std::string_view key, const RecordForm& form, V& slot) {
    if constexpr (ListedRecord<V>) {
        slot = TRY(read_record<V>(v, form));
    } else if constexpr (std::is_same_v<V, nlohmann::json>) {
        slot = v;
    } else if constexpr (is_tuple<V>) {
        constexpr std::size_t size = std::tuple_size_v<V>;
        if (!v.is_array() || v.size() != size)
            return std::unexpected(mismatch_error(v, {tuple_of_size<size>}, key, form));
        Result<void> result;
        std::size_t i = 0;
        std::apply([&](auto&... item) { ((result ? (void)(result = read_value(v[i++], key, form, item)) : (void)0), ...); },
                   slot);
        TRY(std::move(result));
    } else if constexpr (is_optional<V>) {
        if (v.is_null()) slot.reset();
        else TRY(read_value(v, key, form, slot.emplace()));
    } else if constexpr (is_vector<V>) {
        if (!v.is_array()) return std::unexpected(mismatch_error(v, {"a sequence"}, key, form));
        slot.clear();
        slot.reserve(v.size());
        for (const auto& item : v) {
            typename V::value_type read{};
            TRY(read_value(item, key, form, read));
            slot.push_back(std::move(read));
        }
    } else {
        if (auto mismatch = read_scalar(v, slot)) return std::unexpected(mismatch_error(v, *mismatch, key, form));
    }
    return {};
}

template <class T, class F>
Result<void> read_field(const nlohmann::json& object, const F& f, T& record, const RecordForm& form) {
    auto& slot = record.*f.member;
    const auto it = object.find(f.key);
    const bool none = it == object.end() || it->is_null();
    if (none && (f.keeps_absent || is_optional<std::remove_cvref_t<decltype(slot)>>)) return {};
    if (it == object.end()) return std::unexpected(missing_field(f.key));
    return read_value(*it, f.key, form, slot);
}

}  // namespace record_read_detail

template <ListedRecord T>
Result<T> read_record(const nlohmann::json& value, const RecordForm& form) {
    using namespace record_read_detail;
    const auto fields = fields_of(static_cast<const T*>(nullptr));
    const std::string_view name = record_name(static_cast<const T*>(nullptr));
    if (form.sequence && value.is_array()) {
        const auto keys = std::apply(
            [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, fields);
        return read_record<T>(TRY(sequence_as_object(value, keys, name)), form);
    }
    if (!value.is_object()) return std::unexpected(not_a_record(value, name));
    T record{};
    Result<void> result;
    std::apply([&](const auto&... f) { ((result ? (void)(result = read_field(value, f, record, form)) : (void)0), ...); },
               fields);
    TRY(std::move(result));
    return record;
}

}  // namespace tarnlex::core
