#pragma once
// Whether a D-Bus session bus is reachable; the tray and the sleep inhibitor ask before they
// connect, since nothing here autolaunches one.

namespace tarnlex::platform {

// An address in the environment or the user's runtime bus socket.
bool session_bus_configured();

}  // namespace tarnlex::platform
