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
#include <utility>
#include <vector>

namespace tarnlex::core {

template <class T, class M>
struct Field {
    const char* key;
    M T::*member;
    // Read from JSON (core/record_read.h): an absent or null key leaves the member as the record
    // starts it, where the wire leaves out what older writers did not know.
    bool keeps_absent = false;
    // Written: an absent optional member leaves its key out instead of sending null, where a
    // stored form or a peer has always omitted it.
    bool omits_absent = false;

    constexpr Field absent_keeps() const {
        Field f = *this;
        f.keeps_absent = true;
        return f;
    }
    constexpr Field absent_omitted() const {
        Field f = *this;
        f.omits_absent = true;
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

template <class J, class V>
J json_value(const V& v);

namespace record_json_detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;
template <class T>
inline constexpr bool is_tuple = false;
template <class A, class B>
inline constexpr bool is_tuple<std::pair<A, B>> = true;
template <class... T>
inline constexpr bool is_tuple<std::tuple<T...>> = true;

// Whether a field entry (a core::Field or another list's entry, such as a column) leaves its key out
// when absent.
template <class F>
constexpr bool omits_absent(const F& f) {
    if constexpr (requires { f.omits_absent; }) return f.omits_absent;
    else return false;
}

template <class J, class V, class F>
void write_field(J& j, const V& v, const F& f) {
    const auto& member = v.*f.member;
    if constexpr (is_optional<std::remove_cvref_t<decltype(member)>>) {
        if (omits_absent(f) && !member) return;
    }
    j[f.key] = json_value<J>(member);
}
}  // namespace record_json_detail

// Absent optionals are written as null, never left out: the front-end reads every key (a field
// marked `absent_omitted` excepted). A member that is a record of its own is written by its listed
// fields or by its area's `to_json`; a pair or tuple as a list of its members.
template <class J, class V>
J json_value(const V& v) {
    using namespace record_json_detail;
    if constexpr (ListedRecord<V>) {
        J j = J::object();
        std::apply([&](const auto&... f) { (write_field(j, v, f), ...); }, fields_of(static_cast<const V*>(nullptr)));
        return j;
    } else if constexpr (is_tuple<V>) {
        J list = J::array();
        std::apply([&](const auto&... item) { (list.push_back(json_value<J>(item)), ...); }, v);
        return list;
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
