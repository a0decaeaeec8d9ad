#pragma once
// Global keys where a Wayland desktop offers them: the desktop portal's GlobalShortcuts interface
// (org.freedesktop.portal.GlobalShortcuts) on the session bus. One session of the application's
// holds every shortcut, bound together (the desktop may ask the person to confirm them); presses
// and releases are heard on a thread of the portal client's own.
#include <functional>
#include <string>

#include "core/error.h"
#include "platform/global_shortcuts.h"

namespace tarnlex::platform::shortcut_portal {

// Whether the session bus has a portal offering the interface.
bool offered();
// Binds the chord with the ones bound so far; fails with the portal's refusal or the person's.
// Handlers run on the portal thread with true for a press, false for a release.
Fallible<void> bind(const KeyChord& chord, std::function<void(bool pressed)> handler);
// Closes the session: no shortcut is held afterwards.
void unbind_all();
// The trigger the portal is asked for, in the portal's own form: "CTRL+SHIFT+h".
std::string trigger_of(const KeyChord& chord);

}  // namespace tarnlex::platform::shortcut_portal
