#pragma once
// One front-end call as a transport delivers it: name, arguments, calling view, responder.
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "ipc/responder.h"

namespace tarnlex::ipc {

// What made a call: a view of one of the application's windows, or a page of the embedded
// browser (a tab, a link preview), which may show any site of the web whatever its label says.
enum class ViewKind { window, browser_page };

// The web view that made a call.
struct CallingView {
    std::string label;
    // The label of the top-level window whose own view this is; empty for a child view
    // inside a window (such a call has no calling window).
    std::string window_label;
    ViewKind kind = ViewKind::window;
};

// The window a command acts on: the top-level window whose own view made the call.
struct CallingWindow {
    std::string label;
};

// The undecoded JSON text of a page's call; the gate decodes it once the call may go on.
struct JsonText {
    std::string text;
};

// Arguments: normally a JSON object keyed by argument name; a call may carry raw bytes instead.
using Payload = std::variant<nlohmann::json, Bytes, JsonText>;

struct Call {
    std::string command;
    Payload args;
    CallingView view;
    Responder responder;
};

}  // namespace tarnlex::ipc
