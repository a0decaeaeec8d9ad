#pragma once
// A record's JSON form described once: a list of (key, member) pairs in the order of the wire's
// keys, found by `fields_of(const T*)` next to the record, and one writer for every listed record.
// A key list written out by hand per record drifts from the record; a list cannot. The same list
// reads the record back (core/record_read.h) and, with `sql::column` entries, reads its rows.
//
//   constexpr auto fields_of(const Point*) {
//       return std::tuple{core::field("x", &Point::x), core::field("y", &Point::y)};
//   }
//   nlohmann::ordered_json to_json(const Point& p) { return core::record_json(p); }

#include <nlohmann/json.hpp>

#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

namespace tarnlex::core {

template <class T, class M>
struct Field {
    const char* key;
    M T::*member;
    // Read from JSON (core/record_read.h): an absent or null key leaves the member as the record
    // starts it, where the wire leaves out what older writers did not know.
    bool keeps_absent = false;

    constexpr Field absent_keeps() const {
        Field f = *this;
        f.keeps_absent = true;
        return f;
    }
};

template <class T, class M>
constexpr Field<T, M> field(const char* key, M T::*member) {
    return {key, member};
}

// Another program's JSON handed on as it came (a peer's protocol result, a document the user
// wrote): as a member or an answer it is typed `unknown` for the page, which looks before it reads.
struct ForeignJson {
    nlohmann::json value;
};
inline nlohmann::ordered_json to_json(const ForeignJson& j) { return nlohmann::ordered_json(j.value); }

template <class T>
concept ListedRecord = requires(const T* v) { fields_of(v); };

// An enum sent as a word: `words_of(const E*)` next to it gives the words in the enum's order.
template <class E>
concept WordedEnum = std::is_enum_v<E> && requires(const E* e) { words_of(e)[0]; };

namespace record_json_detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;
}  // namespace record_json_detail

// Absent optionals are written as null, never left out: the front-end reads every key. A member
// that is a record of its own is written by its listed fields or by its area's `to_json`.
template <class J, class V>
J json_value(const V& v) {
    using namespace record_json_detail;
    if constexpr (ListedRecord<V>) {
        J j = J::object();
        std::apply([&](const auto&... f) { ((j[f.key] = json_value<J>(v.*f.member)), ...); },
                   fields_of(static_cast<const V*>(nullptr)));
        return j;
    } else if constexpr (WordedEnum<V>) {
        return J(words_of(&v)[static_cast<std::size_t>(v)]);
    } else if constexpr (is_optional<V>) {
        return v ? json_value<J>(*v) : J(nullptr);
    } else if constexpr (is_vector<V>) {
        J list = J::array();
        for (const auto& item : v) list.push_back(json_value<J>(item));
        return list;
    } else if constexpr (requires { to_json(v); }) {
        return J(to_json(v));
    } else {
        return J(v);
    }
}

template <class V>
nlohmann::ordered_json record_json(const V& v) {
    return json_value<nlohmann::ordered_json>(v);
}

}  // namespace tarnlex::core
