/*
 * Keeps one owned object per type address under a mutex; a null object is refused, so null from
 * get means nothing is registered.
 */
#include "ipc/shared_objects.h"

namespace tarnlex::ipc {

bool SharedObjects::put(const void* type, std::shared_ptr<void> object) {
    if (!object) return false;
    std::lock_guard lock(mutex_);
    return objects_.emplace(type, std::move(object)).second;
}

void* SharedObjects::get(const void* type) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(type);
    return it == objects_.end() ? nullptr : it->second.get();
}

}  // namespace tarnlex::ipc
