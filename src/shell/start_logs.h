#pragma once
// The lines every start leaves in the start-up and forensics logs, and the warning when the logs
// fell back to the temporary folder.

namespace tarnlex::shell {

void start_logs();

}  // namespace tarnlex::shell
