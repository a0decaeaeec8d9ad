/*
 * Checks for a non-empty bus address in the environment, then for "bus" in the runtime folder; it
 * never connects, so a stale socket also counts.
 */
#include "platform/session_bus.h"

#include <cstdlib>
#include <filesystem>

namespace tarnlex::platform {

bool session_bus_configured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace tarnlex::platform
