#pragma once
// Keys typed into other applications where a Wayland desktop lets an application do so: the
// desktop portal's RemoteDesktop interface (org.freedesktop.portal.RemoteDesktop), with the
// keyboard alone asked for. One session for the process, started on the first key (the desktop
// asks the person then); a session the desktop ended or refused is asked for again next time.
#include <cstdint>

#include "core/error.h"

namespace tarnlex::platform::typing_portal {

// Whether the session bus has a portal offering the interface.
bool offered();
// The key of this X keysym number pressed (down) or released.
Fallible<void> key(std::uint32_t keysym, bool down);

}  // namespace tarnlex::platform::typing_portal
