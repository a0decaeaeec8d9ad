#pragma once
// Whether a process a test started (or that one of its children left behind) is still running.
#include <sys/types.h>

namespace tarnlex::testing {

// False once the process has ended: no such pid, or a zombie. A killed orphan stays a zombie
// until init reaps it, which on some machines takes seconds; it runs no more all that time.
bool process_running(pid_t pid);

}  // namespace tarnlex::testing
