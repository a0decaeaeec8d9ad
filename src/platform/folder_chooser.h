#pragma once
// The desktop's folder, open and save choosers (GTK's, or the portal's where the desktop offers
// them), over a window of the application.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnlex::platform {

// Shows the chooser over the window `parent_label` (starting in `start` when it is a folder) and
// waits until the user picks a folder (its path) or cancels (none). Call it from any thread but
// the main one, which runs the chooser. Fails without a display.
Fallible<std::optional<std::string>> choose_folder(std::string_view parent_label, const std::string& title,
                                                   const std::optional<std::string>& start);

// The same for files to read, one or (with `multiple`) several: the paths chosen, none when
// cancelled.
Fallible<std::vector<std::string>> choose_open_files(std::string_view parent_label, const std::string& title, bool multiple);

// The same for a file to write: starts in `suggested`'s folder with its name filled in, asks
// before replacing a file, and gives the path chosen (none when cancelled).
Fallible<std::optional<std::string>> choose_save_path(std::string_view parent_label, const std::string& title,
                                                      const std::string& suggested);

}  // namespace tarnlex::platform
