#pragma once
// The process-wide fatal-error hook: uncaught exceptions, tarnlex::panic and fatal signals
// leave a block in tarnlex-panic.log, a line in the start-up log and two lines on stderr.
#include <source_location>
#include <string_view>

namespace tarnlex::core {

// Installs the hook (terminate handler and signal handlers on an alternate stack).
void install_crash_hook();

// Records a fatal error and ends the process; the message "cannot move state from Destroyed"
// is the shell's teardown race and ends with code 0.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace tarnlex::core
