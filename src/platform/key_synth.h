#pragma once
// Synthesised key presses for the focused application, through the XTest extension on a
// connection of its own, or in a Wayland session through the desktop portal where it offers
// RemoteDesktop (keys sent to an Xwayland would reach only X programs). Creating one fails with
// "XTest 初始化失败: <cause>" in a Wayland session without that portal, when there is no X display
// or the server lacks XTest; a key still held when it goes is released then.
#include <memory>
#include <string>

#include "core/error.h"

namespace tarnlex::platform {

class KeySynth {
public:
    static Fallible<KeySynth> create();
    // Whether this session lets an application type into other applications' windows.
    static bool available();
    KeySynth(KeySynth&&) noexcept;
    ~KeySynth();

    // Keys by X keysym name ("Control_L", "v").
    Fallible<void> press(const std::string& keysym);
    Fallible<void> release(const std::string& keysym);
    Fallible<void> click(const std::string& keysym);

    struct Impl;

private:
    explicit KeySynth(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnlex::platform
