#pragma once
// Recovery when the main window's web content process dies: a crash reloads the page, a third
// crash inside one crash window ends the process with code 2 so the watchdog starts afresh.
#include <cstdint>
#include <string_view>

#include "platform/window.h"

namespace tarnlex::shell {

// The failure kinds of the design that have a WebKitGTK counterpart.
enum class FailureKind : int { RenderProcessExited = 1, RenderProcessUnresponsive = 2, Other = 7 };
FailureKind failure_kind(platform::WebProcessFailure failure);

enum class FailureAction { Reload, StormExit, LogOnly };
// Counts and decides; also writes the logs and marks of the decision.
FailureAction handle_process_failure(FailureKind kind, std::uint64_t now_s);

// Listens on the web view of label; logs the registration.
void register_process_failed_handler(std::string_view label);
// Reloads the page of "main" (its content process is started again).
void reload_after_process_failed();

}  // namespace tarnlex::shell
