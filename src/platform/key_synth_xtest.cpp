/*
 * Sends key presses and releases to other applications, through XTest when the Impl has a display
 * and through the typing portal when it has none. create() settles which route an object uses for
 * its whole life, and press, release and click all pass through Impl::send. Each route records the
 * keys it has pressed, and the destructor lets go of those still down.
 */
#include "platform/key_synth.h"
#include "core/say.h"
#include "platform/main_loop.h"
#include "platform/typing_portal.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fmt/format.h>

#include <cstdlib>
#include <set>

namespace tarnlex::platform {

// On X through XTest; in a Wayland session through the desktop portal (typing_portal.h), by keysym.
struct KeySynth::Impl {
    // Null selects the portal route in send() and in the destructor.
    Display* display = nullptr;
    // Keycodes rather than keysyms: two names on the same physical key share one entry, so it is
    // released once.
    std::set<KeyCode> held;
    std::set<KeySym> held_by_portal;
    // Without these releases a key left down would stay pressed for the desktop after this object
    // is gone.
    ~Impl() {
        for (KeySym sym : held_by_portal) (void)typing_portal::key(static_cast<std::uint32_t>(sym), false);
        if (!display) return;
        for (KeyCode code : held) XTestFakeKeyEvent(display, code, False, CurrentTime);
        XFlush(display);
        XCloseDisplay(display);
    }
    // Finds the key that carries the symbol, not the modifiers it needs: where "a" and "A" share a
    // key both give the same code, and the caller must press Shift itself.
    Fallible<KeyCode> code_of(const std::string& keysym) {
        KeySym sym = XStringToKeysym(keysym.c_str());
        KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
        if (code == 0) return std::unexpected(core::say("voice.no_such_key", "键盘上没有按键 {key}", {keysym}));
        return code;
    }
    Fallible<void> send(const std::string& keysym, bool down) {
        if (!display) {
            const KeySym sym = XStringToKeysym(keysym.c_str());
            if (sym == NoSymbol) return std::unexpected(core::say("voice.no_such_key", "键盘上没有按键 {key}", {keysym}));
            // A failure returns from here, so the set changes only for events the portal accepted.
            TRY(typing_portal::key(static_cast<std::uint32_t>(sym), down));
            if (down) held_by_portal.insert(sym);
            else held_by_portal.erase(sym);
            return {};
        }
        auto code = TRY(code_of(keysym));
        if (!XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime))
            return std::unexpected(core::say("voice.xtest_refused", "XTest 拒绝了按键 {key}", {keysym}));
        // Xlib buffers requests; without the flush the event could wait until some later call.
        XFlush(display);
        if (down) held.insert(code);
        else held.erase(code);
        return {};
    }
};

KeySynth::KeySynth(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moved-from object is left without an Impl, so the held keys are released once, by the new
// owner; it must not be asked to send keys afterwards.
KeySynth::KeySynth(KeySynth&&) noexcept = default;
KeySynth::~KeySynth() = default;

// Looks only at the session and at DISPLAY without connecting, so create() can still fail after a
// true here.
bool KeySynth::available() {
    if (is_wayland()) return typing_portal::offered();
    const char* name = std::getenv("DISPLAY");
    return name && *name;
}

Fallible<KeySynth> KeySynth::create() {
    auto fail = [](std::string_view cause) { return std::unexpected(core::say("voice.typing_unready", "XTest 初始化失败: {cause}", {cause})); };
    // Keys sent to an Xwayland would reach X programs alone: a Wayland desktop's portal types, where it offers to.
    if (is_wayland()) {
        if (!typing_portal::offered()) return fail(core::say("voice.typing_wayland", "Wayland 会话不让应用程序向其他窗口输入按键"));
        return KeySynth(std::make_unique<Impl>());
    }
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return fail(core::say("voice.typing_no_display", "没有 X 显示（DISPLAY 未设置）"));
    auto impl = std::make_unique<Impl>();
    // From here the Impl owns the connection, so the failure return below closes it through the
    // destructor.
    impl->display = XOpenDisplay(name);
    if (!impl->display) return fail(core::say("voice.typing_display_unreached", "无法连接 X 显示 {display}", {name}));
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(impl->display, &event_base, &error_base, &major, &minor))
        return fail(core::say("voice.typing_no_xtest", "X 服务器没有 XTEST 扩展"));
    return KeySynth(std::move(impl));
}

Fallible<void> KeySynth::press(const std::string& keysym) { return impl_->send(keysym, true); }
Fallible<void> KeySynth::release(const std::string& keysym) { return impl_->send(keysym, false); }
// A failed press is returned without sending a release. If the release fails, the key stays in the
// held set and the destructor tries again.
Fallible<void> KeySynth::click(const std::string& keysym) {
    auto down = impl_->send(keysym, true);
    if (!down) return down;
    return impl_->send(keysym, false);
}

}  // namespace tarnlex::platform
