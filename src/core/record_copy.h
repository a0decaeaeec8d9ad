#pragma once
// One listed record made from another by their field lists: where one record's fields are taken
// over into another (a stored row into its edit, an import into a new row), a copy written out
// member by member forgets the member added later; the lists cannot.
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/record_json.h"

namespace tarnlex::core {

// Each field of To takes the value of the field of From that has the same key and holds the same
// type; every other field of To keeps the value To starts it with.
template <ListedRecord To, ListedRecord From>
To copy_record(const From& from) {
    To to{};
    const auto take = [&](const auto& into) {
        std::apply(
            [&](const auto&... source) {
                const auto one = [&](const auto& s) {
                    using Into = std::remove_cvref_t<decltype(to.*into.member)>;
                    using Source = std::remove_cvref_t<decltype(from.*s.member)>;
                    if constexpr (std::is_same_v<Into, Source>)
                        if (std::string_view(into.key) == s.key) to.*into.member = from.*s.member;
                };
                (one(source), ...);
            },
            fields_of(static_cast<const From*>(nullptr)));
    };
    std::apply([&](const auto&... into) { (take(into), ...); }, fields_of(static_cast<const To*>(nullptr)));
    return to;
}

}  // namespace tarnlex::core
