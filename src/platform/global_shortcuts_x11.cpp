#include "platform/global_shortcuts.h"
#include "core/say.h"
#include "platform/main_loop.h"
#include "platform/shortcut_portal.h"

// The grab connection speaks XCB rather than Xlib: each grab's error comes back on its own request
// (no process-wide error handler to share with the toolkit's error traps on the main thread), and
// a lost server ends this thread instead of the whole process through Xlib's fatal I/O handler.
#include <X11/Xlib.h>  // XStringToKeysym only: a name table, no connection
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Last: xkb.h names a field `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace tarnlex::platform::global_shortcuts {

namespace {

struct Grab {
    xcb_keycode_t keycode = 0;
    uint16_t mask = 0;  // X modifier mask without Lock and Num Lock
    std::function<void(bool)> handler;
};

// The grab thread's connection and its table. XCB serialises the connection itself; `lock` guards
// the table, `registering` makes a check-and-grab one step. The thread waits in poll(); a wake pipe
// makes it look at events another thread's reply wait has already queued.
struct Grabber {
    std::mutex lock;
    std::mutex registering;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    std::string open_error;
    std::vector<Grab> grabs;
    std::map<xcb_keycode_t, std::function<void(bool)>> held;  // keycode → the handler its press reached
    int wake[2] = {-1, -1};
};

constexpr uint16_t kIgnoredMasks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
constexpr uint16_t kCleanMask = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

void deliver(Grabber& g, xcb_keycode_t keycode, uint16_t state, bool pressed) {
    std::function<void(bool)> handler;
    {
        std::lock_guard hold(g.lock);
        if (pressed) {
            // Auto-repeat of a held chord arrives as further presses: the first one counts.
            if (g.held.contains(keycode)) return;
            for (const auto& grab : g.grabs)
                if (grab.keycode == keycode && grab.mask == (state & kCleanMask)) {
                    handler = grab.handler;
                    g.held[keycode] = handler;
                    break;
                }
        } else if (auto it = g.held.find(keycode); it != g.held.end()) {
            // A release ends the press it follows, whatever modifiers were let go first.
            handler = std::move(it->second);
            g.held.erase(it);
        }
    }
    if (handler) handler(pressed);
}

void run_grabber(Grabber& g) {
    const int xfd = xcb_get_file_descriptor(g.connection);
    for (;;) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(g.connection)) {
            const uint8_t type = e->response_type & 0x7f;
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
                auto* key = reinterpret_cast<xcb_key_press_event_t*>(e);
                deliver(g, key->detail, key->state, type == XCB_KEY_PRESS);
            }
            std::free(e);
        }
        // The server went away: nothing more will come, and registrations report it.
        if (xcb_connection_has_error(g.connection)) return;
        pollfd fds[2] = {{xfd, POLLIN, 0}, {g.wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & POLLIN) {
            char buf[64];
            while (read(g.wake[0], buf, sizeof buf) > 0) {
            }
        }
    }
}

// A held key gives one press and one release, not a press and release per repeat.
void make_auto_repeat_detectable(xcb_connection_t* c) {
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(c, &xcb_xkb_id);
    if (!xkb || !xkb->present) return;
    std::free(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
    constexpr uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    std::free(xcb_xkb_per_client_flags_reply(
        c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
}

Grabber& grabber() {
    static Grabber* g = [] {
        auto* made = new Grabber;  // lives as long as the process, like its thread
        if (is_wayland()) {
            made->open_error = "Wayland 会话不向应用程序提供全局快捷键";
            return made;
        }
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) {
            made->open_error = "没有 X 显示（DISPLAY 未设置），Wayland 会话不提供全局快捷键";
            return made;
        }
        int screen_number = 0;
        xcb_connection_t* c = xcb_connect(name, &screen_number);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            made->open_error = fmt::format("无法连接 X 显示 {}", name);
            return made;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
        if (!screens.rem) {
            xcb_disconnect(c);
            made->open_error = fmt::format("X 显示 {} 没有这个屏幕", name);
            return made;
        }
        if (pipe2(made->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            xcb_disconnect(c);
            made->open_error = "无法创建唤醒管道";
            return made;
        }
        made->root = screens.data->root;
        make_auto_repeat_detectable(c);
        made->connection = c;
        std::thread([made] { run_grabber(*made); }).detach();
        return made;
    }();
    return *g;
}

void wake_grabber(Grabber& g) {
    if (g.wake[1] >= 0) (void)!write(g.wake[1], "w", 1);
}

const char* const kConnectionLost = "与 X 显示的连接已断开";

// The first keycode whose row of the current keyboard map holds `sym`; 0 when none does.
xcb_keycode_t keycode_of(xcb_connection_t* c, xcb_keysym_t sym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - first + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> map(
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr), &std::free);
    if (!map || map->keysyms_per_keycode == 0) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    const int rows = xcb_get_keyboard_mapping_keysyms_length(map.get()) / per;
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < per; ++col)
            if (syms[row * per + col] == sym) return static_cast<xcb_keycode_t>(first + row);
    return 0;
}

uint16_t x_mask_of(unsigned modifiers) {
    uint16_t mask = 0;
    if (modifiers & kModControl) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & kModShift) mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & kModAlt) mask |= XCB_MOD_MASK_1;
    if (modifiers & kModSuper) mask |= XCB_MOD_MASK_4;
    return mask;
}

void ungrab(Grabber& g, xcb_keycode_t code, uint16_t mask) {
    for (uint16_t extra : kIgnoredMasks) xcb_ungrab_key(g.connection, code, g.root, mask | extra);
}

}  // namespace

// A Wayland session's global keys are the desktop portal's to give (an Xwayland's grab would hear
// only X programs' keys); an X session's are grabbed here.
bool available() {
    if (is_wayland()) return shortcut_portal::offered();
    const char* name = std::getenv("DISPLAY");
    return name && *name;
}

Fallible<void> register_chord(const KeyChord& chord, std::function<void(bool pressed)> handler) {
    if (is_wayland()) {
        if (!shortcut_portal::offered()) return std::unexpected(core::say("voice.wayland_no_global_keys", "Wayland 会话不向应用程序提供全局快捷键"));
        return shortcut_portal::bind(chord, std::move(handler));
    }
    Grabber& g = grabber();
    if (!g.connection) return std::unexpected(g.open_error);
    std::lock_guard one_at_a_time(g.registering);
    if (xcb_connection_has_error(g.connection)) return std::unexpected(std::string(kConnectionLost));
    const KeySym sym = XStringToKeysym(chord.keysym.c_str());
    const xcb_keycode_t code = sym == NoSymbol ? 0 : keycode_of(g.connection, static_cast<xcb_keysym_t>(sym));
    if (code == 0) {
        if (xcb_connection_has_error(g.connection)) return std::unexpected(std::string(kConnectionLost));
        return std::unexpected(core::say("voice.no_such_key", "键盘上没有按键 {key}", {chord.keysym}));
    }
    const uint16_t mask = x_mask_of(chord.modifiers);
    {
        std::lock_guard hold(g.lock);
        for (const auto& grab : g.grabs)
            if (grab.keycode == code && grab.mask == mask) return std::unexpected(core::say("voice.shortcut_taken_here", "快捷键已被本程序注册"));
    }
    // Each variant's own reply says whether another client holds it (BadAccess).
    std::vector<xcb_void_cookie_t> cookies;
    for (uint16_t extra : kIgnoredMasks)
        cookies.push_back(xcb_grab_key_checked(g.connection, 0, g.root, mask | extra, code, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
    int error = 0;
    for (const auto& cookie : cookies)
        if (xcb_generic_error_t* e = xcb_request_check(g.connection, cookie)) {
            if (error == 0) error = e->error_code;
            std::free(e);
        }
    if (error == 0 && xcb_connection_has_error(g.connection)) {
        wake_grabber(g);
        return std::unexpected(std::string(kConnectionLost));
    }
    if (error != 0) {
        ungrab(g, code, mask);
        xcb_flush(g.connection);
        wake_grabber(g);
        if (error == XCB_ACCESS) return std::unexpected(core::say("voice.shortcut_taken", "快捷键已被其他程序占用"));
        return std::unexpected(core::say("voice.x_error", "X 错误 {code}", {std::to_string(error)}));
    }
    {
        std::lock_guard hold(g.lock);
        g.grabs.push_back({code, mask, std::move(handler)});
    }
    wake_grabber(g);
    return {};
}

void unregister_all() {
    if (is_wayland()) {
        shortcut_portal::unbind_all();
        return;
    }
    Grabber& g = grabber();
    if (!g.connection) return;
    std::lock_guard one_at_a_time(g.registering);
    std::vector<Grab> released;
    {
        std::lock_guard hold(g.lock);
        released.swap(g.grabs);
        g.held.clear();
    }
    for (const auto& grab : released) ungrab(g, grab.keycode, grab.mask);
    // A round trip: once this returns the server has let the chords go.
    std::free(xcb_get_input_focus_reply(g.connection, xcb_get_input_focus(g.connection), nullptr));
    wake_grabber(g);
}

}  // namespace tarnlex::platform::global_shortcuts
