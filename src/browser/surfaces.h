#pragma once
// Where tabs are shown: the host window `preview-ext-main` and the surface of each tab inside
// it. The desktop shell provides the real one; tests use a fake. The browser core decides what
// is shown where; the surfaces only carry it out. Every call may come from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::browser {

// A tab's rectangle inside the host window's client area, in logical pixels.
struct TabBounds {
    double x = 0, y = 0, width = 0, height = 0;
};

// Where parked tabs are placed (both coordinates): off-screen, still rendering.
inline constexpr double kParkedPosition = -10000;
inline bool is_parked(const TabBounds& b) { return b.x <= kParkedPosition && b.y <= kParkedPosition; }

// The host window's client size in physical pixels and its scale factor.
struct HostSize {
    double width = 0, height = 0;
    double scale = 1;
};

class TabSurfaces {
public:
    virtual ~TabSurfaces() = default;
    virtual bool host_exists() = 0;
    // None when the size cannot be read; the text says why.
    virtual std::optional<HostSize> host_size(std::string* error) = 0;
    // Shows the tab's surface at bounds (parked tabs get off-screen bounds); focus gives it the
    // keyboard.
    virtual void place(std::string_view label, const TabBounds& bounds, bool focus) = 0;
    virtual void forget(std::string_view label) = 0;
    virtual void hide_host() = 0;
    virtual void close_host() = 0;
    virtual void close_menu() = 0;
    // Puts the host window directly behind the main window; reposition moves it to the top
    // right of the work area first. A maximised host is left alone.
    virtual void park_host_behind_main(bool reposition) = 0;
};

// The bounds of a tab without a device frame: the client area under the 70-pixel bar, at least
// 80 high and 1 wide.
TabBounds tab_bounds(const HostSize& host);

}  // namespace tarnlex::browser
