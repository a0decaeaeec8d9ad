#pragma once
// The report of a start whose shell could not be built.
#include <string>

namespace tarnlex::shell {

// The start-up log, the panic log, an error box and stderr.
void report_build_failure(const std::string& error);
// A start that failed after the user was shown why: reported, then the graceful-exit flag, so a
// watchdog does not show the same box again and again; gives the process exit code (1).
int end_failed_start(const std::string& error);

}  // namespace tarnlex::shell
