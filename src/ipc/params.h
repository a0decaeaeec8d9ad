#pragma once
// The parameter kinds a command declares: front-end arguments by key and kind, shared objects by
// key, and the keyless application handle, calling view and calling window. See registrar.h.
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ipc/call.h"
#include "ipc/command.h"
#include "ipc/decode.h"

namespace tarnlex::ipc {

// A front-end argument; the body receives a T (std::optional<U> for the optional kinds).
template <class T>
struct Arg {
    std::string key;
    std::string kind;
    bool optional = false;  // absent and null give none
    std::function<Fallible<T>(const nlohmann::json&)> decode;

    ParamSpec spec() const { return {ParamSpec::Source::argument, key, kind}; }
};

// A shared object registered by type; the body receives a T&.
template <class T>
struct Shared {
    std::string key;
    ParamSpec spec() const { return {ParamSpec::Source::shared, key, ""}; }
};

// A part of a shared object that can be missing (the database of the application state, absent
// until set-up made it): the body receives a U&; a missing part rejects the call with `absent`.
// The contract table lists it as "@key".
template <class T, class U>
struct SharedPart {
    std::string key;
    U* (*get)(T&);
    std::string absent;
    ParamSpec spec() const { return {ParamSpec::Source::shared, key, ""}; }
};

// The application handle: a shared object without a key; the body receives a T&.
template <class T>
struct AppHandle {
    ParamSpec spec() const { return {ParamSpec::Source::app, "", ""}; }
};

struct ViewParam {
    ParamSpec spec() const { return {ParamSpec::Source::view, "", ""}; }
};

struct WindowParam {
    ParamSpec spec() const { return {ParamSpec::Source::window, "", ""}; }
};

namespace params {

namespace detail {
template <class T>
Arg<T> required(std::string key, std::string kind, std::function<Fallible<T>(const nlohmann::json&)> decode) {
    return Arg<T>{std::move(key), std::move(kind), false, std::move(decode)};
}
template <class T>
Arg<std::optional<T>> optional(std::string key, std::string kind, std::function<Fallible<T>(const nlohmann::json&)> decode) {
    return Arg<std::optional<T>>{std::move(key), std::move(kind) + "?", true,
                                 [decode = std::move(decode)](const nlohmann::json& v) -> Fallible<std::optional<T>> {
                                     return std::optional<T>(TRY(decode(v)));
                                 }};
}
template <class U>
std::function<Fallible<U>(const nlohmann::json&)> unsigned_of(std::string_view type) {
    return [type](const nlohmann::json& v) -> Fallible<U> {
        auto r = TRY(decode_unsigned(v, std::numeric_limits<U>::max(), type));
        return static_cast<U>(r);
    };
}
}  // namespace detail

using Strings = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;
using BoolMap = std::map<std::string, bool>;
using Values = std::vector<nlohmann::json>;

Arg<std::string> str(std::string key);
Arg<std::optional<std::string>> opt_str(std::string key);
Arg<bool> boolean(std::string key);
Arg<std::optional<bool>> opt_bool(std::string key);
Arg<std::uint16_t> u16(std::string key);
Arg<std::optional<std::uint16_t>> opt_u16(std::string key);
Arg<std::uint32_t> u32(std::string key);
Arg<std::optional<std::uint32_t>> opt_u32(std::string key);
Arg<std::uint64_t> u64(std::string key);
Arg<std::optional<std::uint64_t>> opt_u64(std::string key);
Arg<std::size_t> usize(std::string key);
Arg<std::optional<std::size_t>> opt_usize(std::string key);
Arg<std::int64_t> i64(std::string key);
Arg<std::optional<std::int64_t>> opt_i64(std::string key);
Arg<std::int32_t> i32(std::string key);
Arg<std::optional<std::int32_t>> opt_i32(std::string key);
Arg<double> f64(std::string key);
Arg<std::optional<double>> opt_f64(std::string key);
// Array of strings; one bad element fails the argument.
Arg<Strings> strs(std::string key);
Arg<std::optional<Strings>> opt_strs(std::string key);
Arg<std::vector<std::uint32_t>> u32s(std::string key);
// Array of JSON values, taken as they are.
Arg<Values> values(std::string key);
Arg<std::optional<Values>> opt_values(std::string key);
// Object of string values.
Arg<StringMap> str_map(std::string key);
// Object of boolean values.
Arg<BoolMap> bool_map(std::string key);
// Any JSON value; null is accepted as a value, only an absent key fails.
Arg<nlohmann::json> json_value(std::string key);
Arg<std::optional<nlohmann::json>> opt_json(std::string key);
// A record decoded by T's from_json (use ipc::field / ipc::optional_field there); name is the
// record's name in the contract table.
template <class T>
Arg<T> record(std::string key, std::string name) {
    auto decode = [name](const nlohmann::json& v) { return decode_record<T>(v, name); };
    return detail::required<T>(std::move(key), "record:" + name, decode);
}
template <class T>
Arg<std::optional<T>> opt_record(std::string key, std::string name) {
    auto decode = [name](const nlohmann::json& v) { return decode_record<T>(v, name); };
    auto a = detail::optional<T>(std::move(key), "record", decode);
    a.kind = "record?:" + name;
    return a;
}
// An array of records (kind "record:<name>[]").
template <class T>
Arg<std::vector<T>> records(std::string key, std::string name) {
    auto decode = [name](const nlohmann::json& v) { return decode_records<T>(v, name); };
    return detail::required<std::vector<T>>(std::move(key), "record:" + name + "[]", decode);
}
// One of a fixed list of strings; the body receives the string.
Arg<std::string> one_of(std::string key, std::vector<std::string> variants);
Arg<std::optional<std::string>> opt_one_of(std::string key, std::vector<std::string> variants);

// A shared object registered with SharedObjects::manage<T>, borrowed under key (e.g. "state").
template <class T>
Shared<T> shared(std::string key) { return Shared<T>{std::move(key)}; }
template <class T, class U>
SharedPart<T, U> shared_part(std::string key, U* (*get)(T&), std::string absent) {
    return SharedPart<T, U>{std::move(key), get, std::move(absent)};
}
// The application handle (registered as a shared object of type T).
template <class T>
AppHandle<T> app() { return {}; }
// The calling view (its label).
inline ViewParam view() { return {}; }
// The calling window; fails for a call from a child view inside a window.
inline WindowParam window() { return {}; }

}  // namespace params
}  // namespace tarnlex::ipc
