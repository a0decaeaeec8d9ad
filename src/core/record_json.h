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

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarnlex::core {

template <class T, class M>
struct Field {
    const char* key;
    M T::*member;
    // Read from JSON (core/record_read.h): an absent or null key leaves the member as the record
    // starts it, where the wire leaves out what older writers did not know.
    bool keeps_absent = false;
    // Written: an absent optional member (or an empty map) leaves its key out instead of sending
    // null (or {}), where a stored form or a peer has always omitted it.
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

// A record whose members depend on its kind, as a flat struct with a kind member holds it: the kind
// is a worded enum written as its word under `key` (the tag), then the fields listed for that kind,
// one list per word in the enum's order. Found by `cases_of(const T*)` next to the record:
//
//   constexpr auto cases_of(const Shape*) {
//       return core::tagged("kind", &Shape::kind, std::tuple{core::field("r", &Shape::r)},
//                           std::tuple{core::field("w", &Shape::w), core::field("h", &Shape::h)});
//   }
//
// The page's type is the union of one object per kind, told apart by the tag.
template <class T, class E, class... Cases>
struct Tagged {
    const char* key;
    E T::*kind;
    std::tuple<Cases...> cases;
};
template <class T, class E, class... Cases>
constexpr Tagged<T, E, Cases...> tagged(const char* key, E T::*kind, Cases... cases) {
    static_assert(sizeof...(Cases) == std::tuple_size_v<decltype(words_of(static_cast<const E*>(nullptr)))>,
                  "one field list per word of the kind");
    return {key, kind, {cases...}};
}

template <class T>
concept TaggedRecord = requires(const T* v) { cases_of(v).cases; };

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
inline constexpr bool is_map = false;
template <class V>
inline constexpr bool is_map<std::map<std::string, V>> = true;
template <class T>
inline constexpr bool is_variant = false;
template <class... T>
inline constexpr bool is_variant<std::variant<T...>> = true;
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
    } else if constexpr (is_map<std::remove_cvref_t<decltype(member)>>) {
        if (omits_absent(f) && member.empty()) return;
    }
    j[f.key] = json_value<J>(member);
}

// Calls fn with the field list of the record's kind.
template <class T, class E, class... Cases, class F>
void with_case(const Tagged<T, E, Cases...>& t, std::size_t kind, F&& fn) {
    std::apply([&](const auto&... fields) {
        std::size_t i = 0;
        ((i++ == kind ? fn(fields) : void()), ...);
    }, t.cases);
}
}  // namespace record_json_detail

// Absent optionals are written as null, never left out: the front-end reads every key (a field
// marked `absent_omitted` excepted). A member that is a record of its own is written by its listed
// fields or by its area's `to_json`; a pair or tuple as a list of its members; a variant as the
// alternative it holds (the page's type is the union of the alternatives').
template <class J, class V>
J json_value(const V& v) {
    using namespace record_json_detail;
    if constexpr (ListedRecord<V>) {
        J j = J::object();
        std::apply([&](const auto&... f) { (write_field(j, v, f), ...); }, fields_of(static_cast<const V*>(nullptr)));
        return j;
    } else if constexpr (TaggedRecord<V>) {
        const auto t = cases_of(static_cast<const V*>(nullptr));
        const auto kind = v.*t.kind;
        J j = J::object();
        j[t.key] = std::string(words_of(&kind)[static_cast<std::size_t>(kind)]);
        with_case(t, static_cast<std::size_t>(kind), [&](const auto& fields) {
            std::apply([&](const auto&... f) { (write_field(j, v, f), ...); }, fields);
        });
        return j;
    } else if constexpr (is_variant<V>) {
        return std::visit([](const auto& alternative) { return json_value<J>(alternative); }, v);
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
    } else if constexpr (is_map<V>) {
        J object = J::object();
        for (const auto& [key, item] : v) object[key] = json_value<J>(item);
        return object;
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
