/*
 * Holds one optional session id behind a mutex; the setter turns blank input into no value, and
 * the getter returns a copy made under the lock.
 */
#include "sessions/active_session.h"

#include <mutex>

#include "core/text.h"

namespace tarnlex::sessions {

namespace {

struct ActiveSlot {
    std::mutex mutex;
    std::optional<std::string> id;
};

ActiveSlot& slot() {
    static ActiveSlot s;
    return s;
}

}  // namespace

void set_active_session(const std::optional<std::string>& session_id) {
    // Prepared before the lock is taken, so the mutex covers only the assignment.
    std::optional<std::string> value;
    if (session_id) {
        auto trimmed = core::trim(*session_id);
        if (!trimmed.empty()) value = std::move(trimmed);
    }
    std::lock_guard lock(slot().mutex);
    slot().id = std::move(value);
}

std::optional<std::string> active_session() {
    std::lock_guard lock(slot().mutex);
    return slot().id;
}

}  // namespace tarnlex::sessions
