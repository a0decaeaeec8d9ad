#include "ipc/events.h"

#include <mutex>
#include <vector>

namespace tarnlex::ipc {
namespace {

struct Hub {
    std::mutex mutex;
    std::uint64_t next_id = 1;
    // Copied on change so emit can call sinks without holding the lock.
    std::shared_ptr<const std::vector<std::pair<std::uint64_t, EventSink>>> sinks =
        std::make_shared<std::vector<std::pair<std::uint64_t, EventSink>>>();
};

Hub& hub() {
    static Hub h;
    return h;
}

}  // namespace

void emit(std::string_view name, nlohmann::json payload) {
    std::shared_ptr<const std::vector<std::pair<std::uint64_t, EventSink>>> sinks;
    {
        std::lock_guard lock(hub().mutex);
        sinks = hub().sinks;
    }
    if (sinks->empty()) return;
    Event event{std::string(name), std::move(payload)};
    for (const auto& [id, sink] : *sinks) sink(event);
}

Subscription subscribe(EventSink sink) {
    auto& h = hub();
    std::lock_guard lock(h.mutex);
    auto next = std::make_shared<std::vector<std::pair<std::uint64_t, EventSink>>>(*h.sinks);
    auto id = h.next_id++;
    next->emplace_back(id, std::move(sink));
    h.sinks = std::move(next);
    return Subscription(id);
}

Subscription::~Subscription() {
    if (id_ == 0) return;
    auto& h = hub();
    std::lock_guard lock(h.mutex);
    auto next = std::make_shared<std::vector<std::pair<std::uint64_t, EventSink>>>();
    for (const auto& entry : *h.sinks)
        if (entry.first != id_) next->push_back(entry);
    h.sinks = std::move(next);
}

}  // namespace tarnlex::ipc
