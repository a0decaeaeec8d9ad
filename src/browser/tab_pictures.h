#pragma once
// The pictures of tabs in the host window: a shown tab gets a surface over the host's web view,
// fed by its screencast, its input forwarded to the page; a parked tab's surface is hidden and
// its screencast stopped (the page keeps running off-screen). Callable from any thread: the
// DevTools work runs on one thread of its own, in call order, and the widgets on the main thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "browser/surfaces.h"

namespace tarnlex::browser {

// What the registry's placing means here: parked bounds park the picture, others show it.
void place_tab_picture(const std::string& label, const TabBounds& bounds, bool focus, const std::optional<HostSize>& host);
// host: the host window's size when it could be read (the fit scale of an emulated device).
void show_tab_picture(const std::string& label, const TabBounds& bounds, bool focus, const std::optional<HostSize>& host);
void park_tab_picture(const std::string& label);
void drop_tab_picture(const std::string& label);

// Runs once every request made before it has been carried out (the widgets included).
void after_tab_pictures(std::function<void()> done);

// Frames the label's screencast delivered since it last started; none while it is not streaming.
std::optional<std::uint64_t> tab_picture_frames(const std::string& label);

}  // namespace tarnlex::browser
