#pragma once
// The tray's images, drawn once with cairo: the 32×32 tray icon and the 16×16 menu icons.
#include <string_view>

#include "platform/tray.h"

namespace tarnlex::tray {

enum class MenuIcon {
    Application, Window, EyeStruck, BubblePlus, ClockHistory, Bubble, FolderClock, Folder, Robot, Phone,
    HollowCircle, FilledDot, Play, Link, QrCode, StopOctagon, Gear, UpdateArrow, OpenFolder, Scroll, Restart, Power,
};

// The tray icon without the status dot: a dark rounded square with an amber ">_" and cursor bar.
const platform::RgbaImage& tray_image();
// A copy of the tray image, with a green disc at the lower right when running.
platform::RgbaImage icon_with_status_dot(bool running);
const platform::RgbaImage& menu_icon(MenuIcon icon);

}  // namespace tarnlex::tray
