#include "proxies/caller_key.h"

#include <algorithm>

#include "core/text.h"

namespace tarnlex::proxies {

namespace {

// Compares every byte whatever the first difference.
bool same_secret(std::string_view a, std::string_view b) {
    unsigned diff = a.size() != b.size() ? 1u : 0u;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

}  // namespace

bool caller_holds_key(const http::ServerRequest& request, std::string_view key) {
    bool held = false;
    if (const std::string* given = request.header("x-api-key")) held |= same_secret(*given, key);
    if (const std::string* auth = request.header("authorization");
        auth && auth->size() > 7 && core::ascii_lower(std::string_view(*auth).substr(0, 7)) == "bearer ")
        held |= same_secret(core::trim(std::string_view(*auth).substr(7)), key);
    return held;
}

}  // namespace tarnlex::proxies
