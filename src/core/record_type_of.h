#pragma once
// A listed record's TypeScript type made from its field list (see core/record_type.h): included
// where the list is, by the definition of the record's `record_type`.
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_utils.h"
#include "core/record_json.h"
#include "core/record_type.h"

namespace tarnlex::core {

namespace record_type_detail {
inline std::string list_of(const std::string& element) {
    return element.find(' ') == std::string::npos ? element + "[]" : "(" + element + ")[]";
}
}  // namespace record_type_detail

template <class M>
std::string ts_type();

// One member of an object type: a key left out when absent is optional (`key?: T`), never null.
template <class T, class F>
std::string member_type(const F& f) {
    using M = std::remove_cvref_t<decltype(static_cast<const T*>(nullptr)->*(f.member))>;
    if constexpr (record_json_detail::is_optional<M>) {
        if (record_json_detail::omits_absent(f)) return std::string(f.key) + "?: " + ts_type<typename M::value_type>();
    } else if constexpr (record_json_detail::is_map<M>) {
        if (record_json_detail::omits_absent(f)) return std::string(f.key) + "?: " + ts_type<M>();
    }
    return std::string(f.key) + ": " + ts_type<M>();
}

// Members of an object type after `out` ("{" or "{ tag: 'word'"), keys in the wire's order.
template <class T, class Fields>
std::string members_type(std::string out, const Fields& fields) {
    std::apply([&](const auto&... f) { ((out += std::string(out.size() > 1 ? "; " : " ") + member_type<T>(f)), ...); }, fields);
    return out + (out.size() > 1 ? " }" : "}");
}

// The fields of a listed record as an object type.
template <ListedRecord T>
std::string object_type() {
    return members_type<T>("{", fields_of(static_cast<const T*>(nullptr)));
}

// A record whose members depend on its kind: one object type per kind, its tag a literal word.
template <TaggedRecord T>
std::string tagged_type() {
    const auto t = cases_of(static_cast<const T*>(nullptr));
    using E = std::remove_cvref_t<decltype(static_cast<const T*>(nullptr)->*t.kind)>;
    std::string out;
    std::size_t kind = 0;
    for (std::string_view word : words_of(static_cast<const E*>(nullptr))) {
        const std::string tag = "{ " + std::string(t.key) + ": '" + std::string(word) + "'";
        record_json_detail::with_case(t, kind++, [&](const auto& fields) {
            out += (out.empty() ? "" : " | ") + members_type<T>(tag, fields);
        });
    }
    return out;
}

// A pair or tuple, written as a list of its members: a TypeScript tuple.
template <class... M>
std::string tuple_type() {
    std::string out;
    ((out += (out.empty() ? "" : ", ") + ts_type<std::remove_cvref_t<M>>()), ...);
    return "[" + out + "]";
}
// A variant: the union of its alternatives' types.
template <class T>
struct variant_members;
template <class... M>
struct variant_members<std::variant<M...>> {
    static std::string type() {
        std::string out;
        ((out += (out.empty() ? "" : " | ") + ts_type<M>()), ...);
        return out;
    }
};
template <class T>
struct tuple_members;
template <class A, class B>
struct tuple_members<std::pair<A, B>> {
    static std::string type() { return tuple_type<A, B>(); }
};
template <class... M>
struct tuple_members<std::tuple<M...>> {
    static std::string type() { return tuple_type<M...>(); }
};

// A member's type as core::json_value writes it. A type written by its own `to_json` whose form the
// list cannot see is `unknown`: the page must look before it reads.
template <class M>
std::string ts_type() {
    using namespace record_json_detail;
    using namespace record_type_detail;
    if constexpr (ListedRecord<M>) {
        return object_type<M>();
    } else if constexpr (TaggedRecord<M>) {
        return tagged_type<M>();
    } else if constexpr (TypedRecord<M>) {
        return record_type(static_cast<const M*>(nullptr)).type;
    } else if constexpr (WordedEnum<M>) {
        std::string out;
        for (std::string_view word : words_of(static_cast<const M*>(nullptr)))
            out += (out.empty() ? "'" : " | '") + std::string(word) + "'";
        return out;
    } else if constexpr (is_optional<M>) {
        return ts_type<typename M::value_type>() + " | null";
    } else if constexpr (is_vector<M>) {
        return list_of(ts_type<typename M::value_type>());
    } else if constexpr (is_variant<M>) {
        return variant_members<M>::type();
    } else if constexpr (is_tuple<M>) {
        return tuple_members<M>::type();
    } else if constexpr (is_map<M>) {
        return "Record<string, " + ts_type<typename M::mapped_type>() + ">";
    } else if constexpr (std::is_same_v<M, bool>) {
        return "boolean";
    } else if constexpr (std::is_arithmetic_v<M>) {
        return "number";
    } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::string_view>) {
        return "string";
    } else if constexpr (std::is_same_v<M, ForeignJson>) {
        return "unknown";
    } else {
        return "unknown";
    }
}

// What a command answering the record sends (ipc/answer.h): the area's own writer where it has
// one, else the field list.
template <class T>
    requires ListedRecord<T> || TaggedRecord<T>
std::string sample_of() {
    if constexpr (!std::is_default_constructible_v<T>) {
        return {};
    } else {
        const T start{};
        if constexpr (requires { to_json(start); }) return dump_json(nlohmann::ordered_json(to_json(start)));
        else return dump_json(record_json(start));
    }
}

template <class T>
    requires ListedRecord<T> || TaggedRecord<T>
RecordType record_type_of(std::string_view name) {
    if constexpr (TaggedRecord<T>) return {name, tagged_type<T>(), sample_of<T>()};
    else return {name, object_type<T>(), sample_of<T>()};
}

}  // namespace tarnlex::core
