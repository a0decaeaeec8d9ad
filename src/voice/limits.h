#pragma once
// Every size figure of the voice area, each with the reason it has that value.
#include <cstddef>

namespace tarnlex::voice::limits {

// Next-step suggestions send the model only this many characters of the context, the latest:
// the recent turns decide the next step, and a short request answers quickly.
inline constexpr std::size_t kSuggestionContextChars = 8000;

}  // namespace tarnlex::voice::limits
