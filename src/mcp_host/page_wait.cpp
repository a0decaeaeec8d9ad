#include "mcp_host/page_wait.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "ipc/runtime_asio.h"

namespace tarnlex::mcp_host {
namespace {

// One wait: its looks on the timer, answered by whichever ends it first.
struct PageWait : std::enable_shared_from_this<PageWait> {
    PageWait(std::function<bool()> l, LookPlan p, std::move_only_function<void(bool)> t)
        : look(std::move(l)), plan(p), then(std::move(t)), timer(ipc::runtime_pool()) {}

    std::function<bool()> look;
    const LookPlan plan;
    int looked = 0;  // one look at a time: each arms the next
    std::uint64_t id = 0;
    std::mutex mu;
    std::move_only_function<void(bool)> then;  // under mu; empty once taken to answer
    boost::asio::steady_timer timer;           // under mu

    // Looks once; ends the wait or arms the next look.
    void look_once() {
        const bool found = look();
        if (found || ++looked >= plan.looks) return end(found);
        std::lock_guard lock(mu);
        if (!then) return;  // ended meanwhile
        timer.expires_after(plan.step);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            // A cancelled look belongs to a wait that something else has ended.
            if (!ec) self->look_once();
        });
    }

    void end(bool found);
};

// The waits under way, for the exit to end them; closed once it has.
std::mutex g_waits_mu;
std::map<std::uint64_t, std::weak_ptr<PageWait>> g_waits;
std::uint64_t g_next_wait_id = 1;
bool g_waits_closed = false;

void PageWait::end(bool found) {
    std::move_only_function<void(bool)> answer;
    {
        std::lock_guard lock(mu);
        answer = std::exchange(then, nullptr);
        timer.cancel();
    }
    if (!answer) return;
    {
        std::lock_guard lock(g_waits_mu);
        g_waits.erase(id);
    }
    answer(found);
}

}  // namespace

void look_until(std::function<bool()> look, LookPlan plan, std::shared_ptr<const core::CancelSignal> abandoned,
                std::move_only_function<void(bool found)> then) {
    auto wait = std::make_shared<PageWait>(std::move(look), plan, std::move(then));
    {
        std::lock_guard lock(g_waits_mu);
        // After the exit the first look is the only one.
        if (g_waits_closed) wait->looked = plan.looks;
        else g_waits.emplace(wait->id = g_next_wait_id++, wait);
    }
    if (abandoned) {
        // Watching the caller's read-only signal changes nothing a reader sees. Its callback runs
        // on the thread of whoever cancels, which must not wait on the answer: that is given on
        // the runtime pool.
        std::const_pointer_cast<core::CancelSignal>(abandoned)->on_cancel([weak = std::weak_ptr(wait)] {
            boost::asio::post(ipc::runtime_pool(), [weak] {
                if (auto w = weak.lock()) w->end(false);
            });
        });
    }
    wait->look_once();
}

void end_page_waits() {
    std::vector<std::shared_ptr<PageWait>> waits;
    {
        std::lock_guard lock(g_waits_mu);
        g_waits_closed = true;
        for (const auto& [id, weak] : g_waits)
            if (auto w = weak.lock()) waits.push_back(std::move(w));
        g_waits.clear();
    }
    for (const auto& w : waits) w->end(false);
}

}  // namespace tarnlex::mcp_host
