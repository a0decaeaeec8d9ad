#pragma once
// A record read from a database row by its field list: the same `fields_of(const T*)` list of
// (key, member) pairs that writes its JSON (core/record_json.h), with `sql::column` entries that
// also name their column and say what a NULL there becomes. `column_list<T>()` is the SELECT list
// in the field list's order, and `read_row<T>` reads column i into the list's i-th column entry, so
// the query and the reader cannot drift apart. Plain `core::field` entries are JSON only.
//
//   constexpr auto fields_of(const Note*) {
//       return std::tuple{sql::column("id", &Note::id),
//                         sql::column("createdAt", &Note::created_at).from("created_at").null_keeps()};
//   }
//   auto stmt = conn.prepare(sql::select<Note>("FROM notes WHERE id = ?1"));
//   while (TRY(stmt.step())) out.push_back(TRY(sql::read_row<Note>(stmt)));
//
// A member is read by its type: std::string / std::string_view (Text), bool and the integer
// widths (Integer, range-checked), double (Real or Integer), and std::optional of each. By default
// a NULL empties an optional and is refused for any other member, as the typed reads refuse it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "core/record_json.h"
#include "database/sqlite.h"

namespace tarnlex::database::sql {

template <class T, class M, auto Reader = nullptr>
struct Column {
    // What a column's value may be taken as, besides its own type.
    enum Rule : unsigned {
        kNullKeeps = 1u << 0,    // NULL leaves the member as the record starts it
        kEmptyIsNull = 1u << 1,  // an empty text is read as NULL
        kLenient = 1u << 2,      // a value of the wrong storage class is read as NULL, and NULL keeps
    };

    const char* key;
    M T::*member;
    // The column or expression selected, when it is not the key itself.
    const char* sql = nullptr;
    unsigned rules = 0;
    // As core::Field's: read from JSON, an absent or null key leaves the member as it starts.
    bool keeps_absent = false;

    constexpr Column from(const char* expression) const { return with([&](Column& c) { c.sql = expression; }); }
    constexpr Column null_keeps() const { return with([](Column& c) { c.rules |= kNullKeeps; }); }
    constexpr Column empty_is_null() const { return with([](Column& c) { c.rules |= kEmptyIsNull; }); }
    constexpr Column lenient() const { return with([](Column& c) { c.rules |= kLenient; }); }
    constexpr Column absent_keeps() const { return with([](Column& c) { c.keeps_absent = true; }); }
    // Reads the member where its type alone does not say how (a code, a JSON text, a clock):
    // `reader` is a Result<M>(const Statement&, int column), and the rules do not apply.
    template <auto reader>
    constexpr Column<T, M, reader> read_with() const {
        return {key, member, sql, rules, keeps_absent};
    }
    constexpr const char* selected() const { return sql != nullptr ? sql : key; }

private:
    template <class Edit>
    constexpr Column with(Edit edit) const {
        Column c = *this;
        edit(c);
        return c;
    }
};

template <class T, class M>
constexpr Column<T, M> column(const char* key, M T::*member) {
    return {key, member};
}

namespace row_fields_detail {

template <class F>
inline constexpr bool is_column = false;
template <class T, class M, auto R>
inline constexpr bool is_column<Column<T, M, R>> = true;

template <class M>
struct Unwrapped {
    using type = M;
    static constexpr bool optional = false;
};
template <class V>
struct Unwrapped<std::optional<V>> {
    using type = V;
    static constexpr bool optional = true;
};

template <class V>
Result<V> read_value(const Statement& row, int i) {
    if constexpr (std::is_same_v<V, std::string>) return row.get_text(i);
    else if constexpr (std::is_same_v<V, std::string_view>) return row.get_text_view(i);
    else if constexpr (std::is_same_v<V, bool>) return row.get_bool(i);
    else if constexpr (std::is_same_v<V, std::int64_t>) return row.get_i64(i);
    else if constexpr (std::is_same_v<V, std::int32_t>) return row.get_i32(i);
    else if constexpr (std::is_same_v<V, std::uint32_t>) return row.get_u32(i);
    else if constexpr (std::is_same_v<V, std::uint64_t>) return row.get_u64(i);
    else if constexpr (std::is_same_v<V, double>) return row.get_f64(i);
    else static_assert(sizeof(V) == 0, "a column of this type needs read_with");
}

template <class M, class Rules>
Result<void> read_typed(const Statement& row, int i, M& slot, unsigned rules) {
    using V = typename Unwrapped<M>::type;
    constexpr bool optional = Unwrapped<M>::optional;
    const bool lenient = (rules & Rules::kLenient) != 0;
    // A NULL the field takes is not read at all; any other NULL is read to get the typed error.
    const bool null_taken = optional || lenient || (rules & Rules::kNullKeeps) != 0;
    std::optional<V> value;
    if (!null_taken || row.column_type(i) != ColumnType::Null) {
        auto read = read_value<V>(row, i);
        if (read) value = std::move(*read);
        else if (!lenient) return std::unexpected(read.error());
    }
    if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>)
        if (value && value->empty() && (rules & Rules::kEmptyIsNull) != 0) value.reset();
    if (value) slot = std::move(*value);
    else if constexpr (optional) slot = std::nullopt;
    return {};
}

template <class T, class M, auto Reader>
Result<void> read_column(const Statement& row, int i, T& record, const Column<T, M, Reader>& c) {
    auto& slot = record.*c.member;
    if constexpr (std::is_null_pointer_v<decltype(Reader)>) {
        return read_typed<M, Column<T, M, Reader>>(row, i, slot, c.rules);
    } else {
        slot = TRY(Reader(row, i));
        return {};
    }
}

template <class T>
constexpr auto columns_of() {
    return std::apply(
        [](const auto&... f) {
            return std::tuple_cat([&] {
                if constexpr (is_column<std::decay_t<decltype(f)>>) return std::tuple{f};
                else return std::tuple{};
            }()...);
        },
        fields_of(static_cast<const T*>(nullptr)));
}

}  // namespace row_fields_detail

// The SELECT list of T's columns, in its field list's order.
template <core::ListedRecord T>
const std::string& column_list() {
    static const std::string list = std::apply(
        [](const auto&... c) {
            std::string out;
            ((out += out.empty() ? "" : ", ", out += c.selected()), ...);
            return out;
        },
        row_fields_detail::columns_of<T>());
    return list;
}

// "SELECT <T's columns> <rest>", where rest names the table and whatever follows.
template <core::ListedRecord T>
std::string select(std::string_view rest) {
    std::string out = "SELECT ";
    out += column_list<T>();
    out += ' ';
    out += rest;
    return out;
}

// Reads the row's columns into `record` by position; members the row leaves alone (a NULL that
// keeps) stay as they are, so the caller's record gives those defaults.
template <core::ListedRecord T>
Result<void> read_row_into(const Statement& row, T& record) {
    Result<void> result;
    int i = 0;
    std::apply(
        [&](const auto&... c) {
            ((result ? (void)(result = row_fields_detail::read_column(row, i++, record, c)) : (void)0), ...);
        },
        row_fields_detail::columns_of<T>());
    return result;
}

// The row as a record whose unread members keep the values T starts with.
template <core::ListedRecord T>
Result<T> read_row(const Statement& row) {
    T record{};
    TRY(read_row_into(row, record));
    return record;
}

}  // namespace tarnlex::database::sql
