#pragma once
// A question an agent's call puts to the person in the window (a start without approvals, a
// project folder the application does not know): the page shows it as a dialog and answers
// with the command answer_agent_bypass. The question is withdrawn, and its dialog closed by the
// event "mcp:question-withdrawn", when it ends unanswered (its time passed, its caller hung up).
// Each caller has at most one question on screen; a hidden or minimised window is brought up.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/cancel_signal.h"

namespace tarnlex::mcp_host {

inline constexpr std::string_view kQuestionWithdrawnEvent = "mcp:question-withdrawn";

struct PersonQuestion {
    std::string_view event;  // the page event that shows it
    nlohmann::json payload;  // what the dialog shows; its "id" is added here
    std::string caller;      // who asks (the calling session, else the channel)
};

enum class PersonAnswer {
    yes,
    no,
    unanswered,  // the time passed or the caller went away
    busy,        // this caller already has a question on screen
    crowded,     // too many questions wait at once
    no_page,     // no window takes the question
    failed,      // the question could not be sent; `detail` says why
};

struct PersonReply {
    PersonAnswer answer;
    std::string detail;
};

// Asks and waits for the person's answer, at most the question's time.
PersonReply ask_person(PersonQuestion question, const std::shared_ptr<const core::CancelSignal>& abandoned);

// The page's answer to the question with this id; false when no such question waits.
bool answer_person_question(std::string_view id, bool allow);

}  // namespace tarnlex::mcp_host
