#pragma once
// How a tool waits for the page to do what it asked (browser_open: the page creates the tab):
// it looks again on a timer of the runtime pool and holds no thread between looks. A wait ends
// early when its caller goes away or the application exits, so that no look outlives either.
#include <chrono>
#include <functional>
#include <memory>

#include "core/cancel_signal.h"

namespace tarnlex::mcp_host {

struct LookPlan {
    int looks = 1;  // at most, the first at once
    std::chrono::milliseconds step{0};  // between two looks
};

// Looks at once and then every `step` until `look` holds or the plan's looks are spent, and calls
// `then` exactly once: true when a look found it; false when the looks ran out, the caller went
// away (`abandoned`, which may be null) or the application exits. `look` must be quick. `then`
// runs on the calling thread, a runtime pool thread or the exiting thread.
void look_until(std::function<bool()> look, LookPlan plan, std::shared_ptr<const core::CancelSignal> abandoned,
                std::move_only_function<void(bool found)> then);

// The application exits: every wait ends now (those not already answering call `then` with
// false before this returns), and every later one after its first look.
void end_page_waits();

}  // namespace tarnlex::mcp_host
