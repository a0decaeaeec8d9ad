#pragma once
// The Node script Claude Code's SessionStart hook runs to record which transcript a terminal
// session is on (see session_tracker.h for where it is installed).
#include <string>

namespace tarnlex::startup {

// The full text of the recorder script.
const std::string& recorder_script();

}  // namespace tarnlex::startup
