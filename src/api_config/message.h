#pragma once
// Commands of this area fail with a plain message: a store error becomes its display text.
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace tarnlex::api_config {

template <class T>
Fallible<T> as_message(Result<T> result) {
    if (!result) return std::unexpected(result.error().display());
    if constexpr (std::is_void_v<T>) return {};
    else return *std::move(result);
}

}  // namespace tarnlex::api_config

// TRY for a Result inside a function that answers Fallible.
#define TRY_MSG(expr) TRY(::tarnlex::api_config::as_message(expr))
