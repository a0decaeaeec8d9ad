#pragma once
// Record arguments decoded through the owning area's strict reader, whose texts reach the
// caller: specialise nlohmann::adl_serializer<T> as `: tarnlex::commands::StrictRecord<T, &reader>`.
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ipc/decode.h"

namespace tarnlex::commands {

template <class T, Result<T> (*Reader)(const nlohmann::json&)>
struct StrictRecord {
    static void from_json(const nlohmann::json& value, T& out) {
        auto decoded = Reader(value);
        if (!decoded) throw ipc::DecodeError(decoded.error().detail());
        out = std::move(*decoded);
    }
};

}  // namespace tarnlex::commands
