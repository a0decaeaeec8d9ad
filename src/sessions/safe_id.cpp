/*
 * Tests an id byte by byte against a fixed ASCII whitelist, either as a plain yes or no or as a
 * refusal that names the field it was meant for.
 */
#include "sessions/safe_id.h"

#include "core/say.h"

#include <fmt/format.h>

namespace tarnlex::sessions {

bool is_file_safe_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        // Explicit ranges keep the locale out of it; "../x" and "a.b" both fail.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Result<void> require_file_safe_id(std::string_view what, std::string_view id) {
    if (id.empty()) return std::unexpected(AppError::custom(core::say("sessions.id_empty", "{what} 不能为空", {what})));
    if (!is_file_safe_id(id)) return std::unexpected(AppError::custom(core::say("sessions.id_unsafe", "{what} 含有不允许的字符: {id}", {what, id})));
    return {};
}

}  // namespace tarnlex::sessions
