#pragma once
// Record arguments decoded through the owning area's strict reader, whose texts reach the
// caller: specialise nlohmann::adl_serializer<T> as `: tarnlex::commands::StrictRecord<T, &reader>`.
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ipc/decode.h"

namespace tarnlex::commands {

// The reader answers in its area's shape: a service error's own text, or the plain message.
template <class T, auto Reader>
struct StrictRecord {
    static void from_json(const nlohmann::json& value, T& out) {
        auto decoded = Reader(value);
        if (!decoded) {
            if constexpr (std::is_same_v<decltype(decoded), Result<T>>) throw ipc::DecodeError(decoded.error().detail());
            else throw ipc::DecodeError(decoded.error());
        }
        out = std::move(*decoded);
    }
};

}  // namespace tarnlex::commands
