#pragma once
// Every size cap and time figure of the HTTP client.
#include <cstddef>

namespace tarnlex::http::limits {

// A response kept in memory larger than this is refused: such bodies belong in download().
inline constexpr std::size_t kMaxMemoryBody = 64 * 1024 * 1024;
// Redirects followed at most, so a redirect loop ends.
inline constexpr long kMaxRedirects = 10;

}  // namespace tarnlex::http::limits
