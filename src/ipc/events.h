#pragma once
// Named events to every window ("claude-stream:batch", "pty-host-reconnected", ...). Commands and
// services emit; transports (the desktop shell, tests) subscribe and carry them to their views.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace tarnlex::ipc {

struct Event {
    std::string name;
    nlohmann::json payload;
};

using EventSink = std::function<void(const Event&)>;

// Where a subscriber takes events: to a view (a window, a test's page), or to a part of the core
// that acts on what the page reports.
enum class Reach { view, core };

// Delivers the event to every subscriber, on the calling thread, in subscription order.
void emit(std::string_view name, nlohmann::json payload);
// True while a view listens: a window, or another transport that carries events to a view. A
// listener inside the core does not count: nobody would see what a tool asks the page to do.
bool has_subscribers();

// Receives every event emitted while the returned handle lives; once it is destroyed the sink is
// not running and will not be called again.
class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        std::swap(id_, other.id_);  // the old subscription ends with other
        return *this;
    }
    ~Subscription();

private:
    friend Subscription subscribe(EventSink sink, Reach reach);
    explicit Subscription(std::uint64_t id) : id_(id) {}
    std::uint64_t id_ = 0;
};

[[nodiscard]] Subscription subscribe(EventSink sink, Reach reach = Reach::view);

}  // namespace tarnlex::ipc
