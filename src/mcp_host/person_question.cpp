/*
 * Puts a yes/no question to the person at the window and blocks the asking thread until it is
 * answered, its time passes or its caller goes away. ask_person registers an entry under a fresh
 * id, sends the event and sleeps on a condition variable; answer_person_question, called with that
 * id from another thread, fills the entry in and wakes it. The two meet only in one shared table
 * under its mutex. The asker alone erases its entry, so looking it up by id holds for the whole
 * wait.
 */
#include "mcp_host/person_question.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "core/uuid.h"
#include "mcp_host/limits.h"
#include "mcp_host/page_events.h"
#include "platform/main_loop.h"
#include "platform/window.h"

namespace tarnlex::mcp_host {
namespace {

constexpr std::string_view kMainWindow = "main";

struct Waiting {
    std::string caller;
    std::optional<bool> answer;
};

// The questions on screen, by id.
struct Pending {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Waiting, std::less<>> questions;
};

Pending& pending() {
    static Pending p;
    return p;
}

// A question that waits in a hidden or minimised window would wait unseen.
void bring_up_main_window() {
    if (!platform::display_ready()) return;
    platform::post_to_main([] {
        if (!platform::window_exists(kMainWindow)) return;
        if (platform::is_visible(kMainWindow) && !platform::is_minimized(kMainWindow)) return;
        platform::unminimize_window(kMainWindow);
        platform::show_window(kMainWindow);
        platform::focus_window(kMainWindow);
    });
}

}  // namespace

PersonReply ask_person(PersonQuestion question, const std::shared_ptr<const core::CancelSignal>& abandoned) {
    if (!page_ready()) return {PersonAnswer::no_page, {}};
    auto id = core::new_uuid_v4();
    if (!id) return {PersonAnswer::failed, id.error().display()};
    auto& p = pending();
    {
        std::lock_guard lock(p.mutex);
        // Check and insertion share one lock, so two calls of the same caller cannot both get
        // through.
        for (const auto& [_, waiting] : p.questions)
            if (waiting.caller == question.caller) return {PersonAnswer::busy, {}};
        if (p.questions.size() >= limits::kPendingPersonQuestions) return {PersonAnswer::crowded, {}};
        p.questions.emplace(*id, Waiting{question.caller, std::nullopt});
    }
    // The entry is registered before the event goes out, so an answer that arrives before the wait
    // starts is kept and the loop below is skipped.
    question.payload["id"] = *id;
    const auto failed = emit_to_page(question.event, std::move(question.payload));
    if (!failed) bring_up_main_window();
    std::optional<bool> answer;
    {
        std::unique_lock lock(p.mutex);
        // A caller that hangs up is noticed at the next look; the answer itself wakes the wait.
        const auto deadline = std::chrono::steady_clock::now() + limits::kPersonQuestionWait;
        while (!failed && !p.questions.at(*id).answer && !(abandoned && abandoned->cancelled()) &&
               std::chrono::steady_clock::now() < deadline)
            p.changed.wait_for(lock, limits::kPersonQuestionLookEvery);
        answer = p.questions.at(*id).answer;
        p.questions.erase(*id);
    }
    // This follows a failed send too, when no answer came.
    if (!answer) emit_to_page(kQuestionWithdrawnEvent, nlohmann::json{{"id", *id}});
    if (failed) return {PersonAnswer::failed, *failed};
    if (!answer) return {PersonAnswer::unanswered, {}};
    return {*answer ? PersonAnswer::yes : PersonAnswer::no, {}};
}

bool answer_person_question(std::string_view id, bool allow) {
    auto& p = pending();
    std::lock_guard lock(p.mutex);
    auto it = p.questions.find(id);
    // The first answer stands: a second one before the asker erases the entry gets false, like an
    // unknown id.
    if (it == p.questions.end() || it->second.answer) return false;
    it->second.answer = allow;
    // All askers share the one condition variable, so each must wake and check its own entry.
    p.changed.notify_all();
    return true;
}

}  // namespace tarnlex::mcp_host
