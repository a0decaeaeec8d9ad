#pragma once
// The running executable's own file, as the kernel names it: what sits beside it (the watchdog,
// the PTY host, the web-process extension, the MCP bridge) is found from there.
#include <filesystem>
#include <optional>

namespace tarnlex::core {

// The full path of the running executable, or none.
std::optional<std::filesystem::path> current_exe();

}  // namespace tarnlex::core
