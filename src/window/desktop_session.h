#pragma once
// What this desktop session lets the application do, for the page to say before a person tries:
// a Wayland session places no window for a client, gives it no global keys and lets it type into
// no other application's window.
#include <nlohmann/json.hpp>

#include "core/record_type.h"

namespace tarnlex::window {

struct DesktopSession {
    bool wayland = false;
    bool places_windows = false;
    bool global_shortcuts = false;
    bool types_into_other_windows = false;
};
nlohmann::ordered_json to_json(const DesktopSession& session);
core::RecordType record_type(const DesktopSession*);

// Asked of the display on the main thread.
DesktopSession desktop_session();

}  // namespace tarnlex::window
