/*
 * Gathers the session's abilities into one record and turns it into JSON for the page.
 */
#include "window/desktop_session.h"

#include "core/record_json.h"
#include "core/record_type_of.h"
#include "platform/global_shortcuts.h"
#include "platform/key_synth.h"
#include "platform/main_loop.h"

namespace tarnlex::window {

constexpr auto fields_of(const DesktopSession*) {
    using D = DesktopSession;
    return std::tuple{core::field("wayland", &D::wayland), core::field("placesWindows", &D::places_windows),
                      core::field("globalShortcuts", &D::global_shortcuts),
                      core::field("typesIntoOtherWindows", &D::types_into_other_windows)};
}
nlohmann::ordered_json to_json(const DesktopSession& session) { return core::record_json(session); }
core::RecordType record_type(const DesktopSession*) { return core::record_type_of<DesktopSession>("DesktopSession"); }

DesktopSession desktop_session() {
    const bool wayland = platform::is_wayland();
    // Positional, so the order must follow the struct: four bools would swap without a compile
    // error. Window placement is simply the opposite of Wayland; the last two answers come from
    // their own facilities.
    return {wayland, !wayland, platform::global_shortcuts::available(), platform::KeySynth::available()};
}

}  // namespace tarnlex::window
