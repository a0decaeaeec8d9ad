#pragma once
// The Linux desktop layers: GTK/WebKitGTK windows, Secret Service, tray, opener, session bus, sleep
// inhibitor, notifications, X11 titles, global key grabs and XTest, the folder chooser.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Windows by label, each holding one web view. Every function here runs on the main thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnlex::platform {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0xFF;
};

// A download the window's page started. destination gets the address and the engine's suggested
// file name and answers the full path to write (empty: the engine's own choice); finished gets
// the address, the path written (empty when it failed) and whether it succeeded. Both run on
// the main thread.
struct DownloadHooks {
    std::function<std::string(const std::string& url, const std::string& suggested_name)> destination;
    std::function<void(const std::string& url, const std::string& path, bool success)> finished;
};

struct WindowOptions {
    std::string label;
    std::string title;
    std::string url;
    double width = 800, height = 600;          // logical pixels
    double min_width = 0, min_height = 0;
    bool center = true;
    bool visible = true;
    bool decorations = true;
    bool resizable = true;
    bool disable_gpu = false;    // software rendering only
    Rgba background;
    // A window whose page draws its own shape: an alpha visual, nothing painted behind the page
    // (the page's transparent parts show the desktop where a compositor runs).
    bool transparent = false;
    bool skip_taskbar = false;
    bool keep_above = false;
    // False: showing the window leaves the keyboard where it was (a companion window).
    bool focus_on_show = true;
    // Where the window's outer corner goes (logical pixels); otherwise centred or as the window
    // manager places it.
    std::optional<int> x, y;
    // The origin the view's pages must come from ("tarnlex://localhost" for the application's
    // own windows): any other navigation is stopped, an http(s) link the user followed opens in
    // the system browser, and IPC is answered only while the view shows a page of this origin.
    // Empty: any page (the browser views, which the IPC gate limits by label).
    std::string own_origin;
    // The label of the window this one belongs to (kept above it, closed with it); empty: none.
    std::string transient_for;
    // The label of a window whose web process this one's pages run in (a companion of that
    // window, saving a process of its own); empty, or no such window: a process of its own.
    std::string share_process_with;
    // Where the downloads of this window's pages go; none: the engine's default handling.
    DownloadHooks downloads;
};

// True when uri is origin or a path, query or fragment under it.
bool is_on_origin(std::string_view uri, std::string_view origin);

// Physical pixels.
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

struct MonitorInfo {
    std::string name;          // empty when the system names none
    Rect area;                 // physical
    // Where windows may go without covering the desktop's panels; on Wayland, which never says,
    // the monitor less a margin for them.
    std::optional<Rect> work_area;
    double scale = 1.0;
    bool primary = false;
};

// Focused comes with `focused` true when the window gains the keyboard and false when it loses it.
enum class WindowEventKind { CloseRequested, Focused, Resized, Moved, ScaleChanged, Destroyed };

struct WindowEvent {
    WindowEventKind kind;
    Rect inner;          // physical inner size and outer position at the time of the event
    double scale = 1.0;
    bool focused = false;
};

// Handlers may set prevent_close on CloseRequested; a close nobody prevents destroys the window.
using WindowEventHandler = std::function<void(const WindowEvent&, bool& prevent_close)>;

// What became of a window's web content process.
enum class WebProcessFailure { Crashed, ExceededMemory, TerminatedByApi, Unresponsive };
using WebProcessHandler = std::function<void(WebProcessFailure)>;

Fallible<void> create_window(const WindowOptions& options);
bool window_exists(std::string_view label);
std::vector<std::string> window_labels();

void add_window_event_handler(std::string_view label, WindowEventHandler handler);
bool add_web_process_handler(std::string_view label, WebProcessHandler handler);

void show_window(std::string_view label);
void hide_window(std::string_view label);
void maximize_window(std::string_view label);
void destroy_window(std::string_view label);
// Asks the window to close, as its close button would: the close handlers decide.
void request_close(std::string_view label);
void set_window_title(std::string_view label, std::string_view title);
void minimize_window(std::string_view label);
void unminimize_window(std::string_view label);
void unmaximize_window(std::string_view label);
// Raises the window and gives it the keyboard focus.
void focus_window(std::string_view label);
void set_keep_above(std::string_view label, bool above);
// Lets pointer events pass through the window to whatever lies below it, or takes them again.
void set_ignore_cursor_events(std::string_view label, bool ignore);
// A move of the window that the window manager drives from the pointer's place until release.
void start_move_drag(std::string_view label);
void set_logical_size(std::string_view label, int width, int height);
void center_window(std::string_view label);

bool is_visible(std::string_view label);
bool is_maximized(std::string_view label);
bool is_minimized(std::string_view label);
bool is_keep_above(std::string_view label);
// The window is the desktop's active window (it receives the keystrokes).
bool is_active(std::string_view label);
// The same asked of the display server: a round trip, so a focus change already made counts
// before its events have been read (is_active follows only then). Where the server cannot be
// asked (Wayland), is_active.
bool holds_keyboard_focus(std::string_view label);

// Where the keyboard focus sits inside a window: on its web view, on another widget, or on
// nothing (keystrokes then reach no page).
enum class FocusSpot { WebView, OtherWidget, None };
FocusSpot focus_spot(std::string_view label);
// Gives the web view the window's focus; true when it holds it afterwards.
bool focus_web_view(std::string_view label);
std::optional<double> scale_factor(std::string_view label);
std::optional<Rect> inner_rect(std::string_view label);   // size of the content, outer position
std::optional<MonitorInfo> current_monitor(std::string_view label);
std::vector<MonitorInfo> monitors();

void set_inner_size(std::string_view label, int width, int height);   // physical
void set_outer_position(std::string_view label, int x, int y);         // physical

// Runs script in the window's page; errors are the page's own.
void evaluate_script(std::string_view label, std::string_view script);
void reload(std::string_view label);
// Starts downloading url in the window's web view, handled by its download hooks; false when
// there is no such window.
bool download_uri(std::string_view label, std::string_view url);
// Opens the window's web inspector when it is closed and closes it when open (the user asked:
// developer extras are switched on for that view). False when there is no such window.
bool toggle_inspector(std::string_view label);

// Delivers a named event with a JSON payload to the listeners of every window's page.
void emit_to_all(std::string_view event, std::string_view json_payload);
void emit_to(std::string_view label, std::string_view event, std::string_view json_payload);

}  // namespace tarnlex::platform
