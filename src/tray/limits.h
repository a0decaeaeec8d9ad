#pragma once
// Every count and length of the tray.
#include <cstddef>

namespace tarnlex::tray::limits {

// The recent-sessions submenu always holds this many slots, whatever the front-end sends.
inline constexpr std::size_t kSessionSlots = 5;
// The recent-projects submenu always holds this many slots.
inline constexpr std::size_t kProjectSlots = 8;
// A session title of this many characters or more is cut ...
inline constexpr std::size_t kSessionTitleCutAt = 37;
// ... to this many characters and "…".
inline constexpr std::size_t kSessionTitleKeep = 35;
// A project entry text of this many characters or more is cut ...
inline constexpr std::size_t kProjectTextCutAt = 49;
// ... to this many characters and "…".
inline constexpr std::size_t kProjectTextKeep = 47;
// The tray image is this many pixels square; menu icons are kMenuIconSize.
inline constexpr int kTrayIconSize = 32;
inline constexpr int kMenuIconSize = 16;

}  // namespace tarnlex::tray::limits
