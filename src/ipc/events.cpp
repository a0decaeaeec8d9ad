#include "ipc/events.h"

#include <mutex>
#include <vector>

namespace tarnlex::ipc {
namespace {

// One subscriber. Its lock is held while it is called, so ending a subscription waits for a
// delivery in progress and none starts after it: a transport can go away right after.
// Recursive, so a sink may emit again or end its own subscription.
struct Entry {
    std::uint64_t id;
    std::recursive_mutex mutex;
    bool alive = true;
    Reach reach = Reach::view;
    EventSink sink;
};

using Entries = std::vector<std::shared_ptr<Entry>>;

struct Hub {
    std::mutex mutex;
    std::uint64_t next_id = 1;
    // Replaced on change, so emit calls sinks without holding the hub's lock.
    std::shared_ptr<const Entries> entries = std::make_shared<Entries>();
};

Hub& hub() {
    static Hub h;
    return h;
}

}  // namespace

void emit(std::string_view name, nlohmann::json payload) {
    std::shared_ptr<const Entries> entries;
    {
        std::lock_guard lock(hub().mutex);
        entries = hub().entries;
    }
    if (entries->empty()) return;
    Event event{std::string(name), std::move(payload)};
    for (const auto& entry : *entries) {
        std::lock_guard lock(entry->mutex);
        if (entry->alive) entry->sink(event);
    }
}

bool has_subscribers() {
    std::lock_guard lock(hub().mutex);
    for (const auto& entry : *hub().entries)
        if (entry->reach == Reach::view) return true;
    return false;
}

Subscription subscribe(EventSink sink, Reach reach) {
    auto& h = hub();
    std::lock_guard lock(h.mutex);
    auto id = h.next_id++;
    auto next = std::make_shared<Entries>(*h.entries);
    auto entry = std::make_shared<Entry>();
    entry->id = id;
    entry->reach = reach;
    entry->sink = std::move(sink);
    next->push_back(std::move(entry));
    h.entries = std::move(next);
    return Subscription(id);
}

Subscription::~Subscription() {
    if (id_ == 0) return;
    std::shared_ptr<Entry> gone;
    {
        auto& h = hub();
        std::lock_guard lock(h.mutex);
        auto next = std::make_shared<Entries>();
        for (const auto& entry : *h.entries) {
            if (entry->id == id_) gone = entry;
            else next->push_back(entry);
        }
        h.entries = std::move(next);
    }
    if (gone) {
        std::lock_guard lock(gone->mutex);
        gone->alive = false;
    }
}

}  // namespace tarnlex::ipc
