#pragma once
// Draining the standard error of a headless agent run while its output is being read, so a
// chatty child never blocks on a full pipe and its error text is there when the run fails.
#include <future>
#include <optional>
#include <string>

namespace tarnlex::transcripts::memory {

// Reads the pipe to its end (and closes it): every line followed by one "\n" ("\r\n" ends
// normalised, a last line without an end gets one). A read failure ends it quietly with what
// was read; no pipe gives "".
std::string collect_stderr(std::optional<int> fd);

// collect_stderr on its own thread, started now; the caller takes the text when it needs it.
std::future<std::string> spawn_stderr_collector(std::optional<int> fd);

}  // namespace tarnlex::transcripts::memory
