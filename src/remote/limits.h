#pragma once
// Every time-out of the remote host area.
#include <chrono>

namespace tarnlex::remote::limits {

// A tool's own command line run on a host for a configuration command (`grok mcp ...`): a hung
// tool must not hold a worker.
inline constexpr std::chrono::milliseconds kRemoteScriptTimeout{20'000};
// An installer on a host (apt, npm, a vendor script) over a slow mirror takes minutes; one that
// hangs must still free its worker.
inline constexpr std::chrono::milliseconds kRemoteInstallTimeout{30 * 60'000};
// The scan of every tool's session store on a host, one script over thousands of files.
inline constexpr std::chrono::milliseconds kRemoteScanTimeout{90'000};

}  // namespace tarnlex::remote::limits
