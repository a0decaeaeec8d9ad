/*
 * Reads environment variables, treating one whose value is not valid UTF-8 as unset, and reduces
 * ids to a small ASCII alphabet.
 */
#include "startup/env.h"

#include <cstdlib>

#include "core/text.h"

namespace tarnlex::startup {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !core::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

bool env_is_set(const char* name) { return env_text(name).has_value(); }

std::string sanitize_id(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Spelled-out ranges do not depend on the locale. "ab/c:1" becomes "abc1", and the result
        // can be empty.
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (keep) out.push_back(c);
    }
    return out;
}

}  // namespace tarnlex::startup
