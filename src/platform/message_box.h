#pragma once
// Modal message boxes with no owner window.
#include <string_view>

namespace tarnlex::platform {

// Shows an error box with an OK button and returns when it is closed. Without a display it
// returns at once.
void show_error_box(std::string_view title, std::string_view text);

}  // namespace tarnlex::platform
