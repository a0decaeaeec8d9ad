#pragma once
// System-wide key chords on X11: one thread with its own X connection grabs each chord on the
// root window (with its Caps Lock and Num Lock variants) and reports presses and releases; XKB's
// detectable auto-repeat makes a held key one press and one release. In a Wayland session (also
// one whose DISPLAY names an Xwayland, where a grab "succeeds" but hears only X programs' keys)
// the desktop portal binds them where it offers global shortcuts (shortcut_portal.h); elsewhere,
// and without an X display, every registration fails saying so.
#include <functional>
#include <string>

#include "core/error.h"

namespace tarnlex::platform {

enum KeyModifier : unsigned { kModControl = 1, kModShift = 2, kModAlt = 4, kModSuper = 8 };

struct KeyChord {
    unsigned modifiers = 0;  // KeyModifier bits
    std::string keysym;      // the X keysym name: "F1", "h", "space", "Control_L"
    bool operator==(const KeyChord&) const = default;
};

// The process's grabs. Handlers run on the grab thread with true for a press, false for a release.
namespace global_shortcuts {
// Whether this session lets an application take keys from every other one.
bool available();
// Fails with a text: no display, a key this keyboard lacks, or a chord another client holds.
Fallible<void> register_chord(const KeyChord& chord, std::function<void(bool pressed)> handler);
// Releases every grab made here.
void unregister_all();
}  // namespace global_shortcuts

}  // namespace tarnlex::platform
