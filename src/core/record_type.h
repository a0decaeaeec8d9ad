#pragma once
// The TypeScript type of a listed record's JSON form, made from the same field list that writes it
// (`record_type_of<T>` in core/record_type_of.h), so the page's reply types cannot drift from what
// the core sends. A record that a command answers declares `core::RecordType record_type(const T*)`
// in its area's header and defines it beside its list:
//
//   core::RecordType record_type(const Point*) { return core::record_type_of<Point>("Point"); }
//
// The registrar finds that declaration for a command's reply (the record, a vector or an optional
// of it) and `tarnlex_reply_types` writes the page's `src/ipc/replies.gen.ts` from every command.
#include <concepts>
#include <string>
#include <string_view>

namespace tarnlex::core {

struct RecordType {
    std::string_view name;
    // A TypeScript object type, "{ id: number; name: string | null }".
    std::string type;
    // The JSON text the record's writer sends for the record as it starts, so a check can hold
    // the writer to the type; empty for a record that cannot start empty.
    std::string sample;
};

template <class T>
concept TypedRecord = requires(const T* v) {
    { record_type(v) } -> std::same_as<RecordType>;
};

}  // namespace tarnlex::core
