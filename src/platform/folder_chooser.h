#pragma once
// The desktop's folder chooser (GTK's, or the portal's where the desktop offers one), over a
// window of the application.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::platform {

// Shows the chooser over the window `parent_label` (starting in `start` when it is a folder) and
// waits until the user picks a folder (its path) or cancels (none). Call it from any thread but
// the main one, which runs the chooser. Fails without a display.
Fallible<std::optional<std::string>> choose_folder(std::string_view parent_label, const std::string& title,
                                                   const std::optional<std::string>& start);

}  // namespace tarnlex::platform
