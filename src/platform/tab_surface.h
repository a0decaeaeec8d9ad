#pragma once
// The picture of a browser tab inside a window: a widget laid over the window's web view (a
// GtkOverlay child per surface) that paints the frames it is given and hands the user's mouse,
// wheel, keys and input-method text back as plain records. Encoded frames are decoded with
// gdk-pixbuf on a worker thread; the main loop only swaps the picture in and paints it. What the
// frames come from and where the input goes is the caller's business.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnlex::platform {

// Modifier bits as web pages count them: Alt 1, Ctrl 2, Meta 4, Shift 8.
enum : int { kModAlt = 1, kModCtrl = 2, kModMeta = 4, kModShift = 8 };

enum class PointerAction { Press, Release, Move, Wheel };
enum class PointerButton { None, Left, Middle, Right };

// Coordinates in logical pixels from the surface's top-left corner.
struct PointerInput {
    PointerAction action = PointerAction::Move;
    double x = 0, y = 0;
    PointerButton button = PointerButton::None;
    int buttons = 0;  // held buttons: left 1, right 2, middle 4
    int click_count = 0;
    double delta_x = 0, delta_y = 0;  // wheel, in logical pixels (down and right positive)
    int modifiers = 0;
};

// One key as a web page names it.
struct KeyInput {
    bool down = true;
    std::string key;   // "a", "Enter", "Process" while an input method composes
    std::string code;  // the physical key: "KeyA", "Enter", "" when unknown
    int key_code = 0;  // the Windows virtual key code pages read as keyCode
    std::string text;  // what a press types ("" for none)
    int modifiers = 0;
    bool auto_repeat = false;
    int location = 0;  // 0 standard, 1 left, 2 right, 3 numeric keypad
};

// A key as GDK reports it (keyval, X hardware keycode, modifier state), named for a page. Pure:
// no display needed.
KeyInput describe_key(unsigned keyval, unsigned hardware_keycode, unsigned state, bool down);

struct SurfaceHandlers {
    std::function<void(const PointerInput&)> pointer;
    std::function<void(const KeyInput&)> key;
    // Text an input method committed outside a key press (a candidate chosen with the mouse).
    std::function<void(const std::string& text)> commit;
    // The text being composed and the cursor inside it (characters); empty text ends it.
    std::function<void(const std::string& text, int cursor)> preedit;
    // The clipboard's text for a paste key (Ctrl+V, Shift+Insert), read from the desktop.
    std::function<void(const std::string& text)> paste;
    // A copy or cut key (Ctrl+C, Ctrl+Insert; Ctrl+X, Shift+Delete), asked before the key itself
    // goes on: the page's selected text, handed to deliver (from any thread), becomes the
    // desktop clipboard's.
    std::function<void(std::function<void(std::string)> deliver)> copy;
};

// In logical pixels inside the window's client area.
struct SurfaceRect {
    double x = 0, y = 0, width = 0, height = 0;
};

struct SurfaceStats {
    std::uint64_t frames_received = 0;
    std::uint64_t frames_painted = 0;
    std::uint64_t frames_dropped = 0;  // superseded before they were decoded
    std::uint64_t main_loop_ns = 0;    // main-loop time spent taking frames in and painting them
    bool holds_frame = false;
    int frame_width = 0, frame_height = 0;
    std::string cursor;  // the CSS name of the pointer's shape over the surface; "" for the default
};

// Main thread. Creates the surface named id over the window's web view (or moves it), shows it
// and gives it the keyboard when focus is set. Fails when the window does not exist.
Fallible<void> show_surface(std::string_view window, std::string_view id, const SurfaceRect& rect, bool focus,
                            SurfaceHandlers handlers);
// Main thread. Hides the surface and lets go of its picture; later frames are dropped until it
// is shown again.
void hide_surface(std::string_view id);
// Main thread. Removes the surface.
void remove_surface(std::string_view id);
bool surface_shown(std::string_view id);

// Any thread. Hands an encoded picture (JPEG or PNG) to the surface: decoded off the main loop,
// painted stretched to the surface's size. A picture still waiting is replaced by a newer one.
// on_painted (optional) runs on the main thread once this frame has been drawn.
void push_surface_frame(std::string_view id, std::string encoded, std::function<void()> on_painted = {});

// Any thread.
SurfaceStats surface_stats(std::string_view id);

// Any thread. The pointer's shape over the surface by its CSS name ("pointer", "text",
// "not-allowed", …) as the page under it asks; an unknown name or "" shows the default arrow.
void set_surface_cursor(std::string_view id, std::string css_name);

// Main thread. What the window shows on the display now, surfaces included (client area,
// physical pixels); none when the window is unknown or not on screen.
struct WindowPixels {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // rows from the top, no padding
    // The pixel at (x, y) as 0xRRGGBB.
    std::uint32_t rgb_at(int x, int y) const;
};
std::optional<WindowPixels> grab_window_pixels(std::string_view window);

}  // namespace tarnlex::platform
