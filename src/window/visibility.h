#pragma once
// Pulling a window that lies partly off its monitor back onto it (the voice window after a
// monitor was unplugged). Positions are physical pixels.
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/error.h"
#include "core/record_type.h"
#include "platform/window.h"

namespace tarnlex::window {

struct EnsureVisibleResult {
    bool moved = false;
    int x = 0;
    int y = 0;
};
nlohmann::ordered_json to_json(const EnsureVisibleResult& placed);
core::RecordType record_type(const EnsureVisibleResult*);

// The outer position that keeps a w x h window inside `area`: the area's left (top) edge when
// the window is wider (taller) or starts before it, else no further than its right (bottom) edge.
std::pair<int, int> position_inside(const platform::Rect& area, int x, int y, int w, int h);

// Shows the window when it is minimised and moves it into its monitor's work area unless it is
// maximised; main thread.
Fallible<EnsureVisibleResult> ensure_window_visible(std::string_view label);

}  // namespace tarnlex::window
