#pragma once
// A tab's developer tools: Chromium's own DevTools front-end, shown as a tab of its own beside
// the tab it inspects (`embed-devtools-<n>`), connected to that tab's page alone through a relay
// made for this one opening (`devtools_relay.h`), whose address only the front-end's page is
// given, over the pipe. They close with either tab, and with the host window.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnlex::browser {

inline constexpr std::string_view kDevtoolsLabelPrefix = "embed-devtools-";

// Closes the tab's developer tools when they are open, else opens them (the front-end's tab
// becomes the active one).
Fallible<void> toggle_tab_devtools(const std::string& label);
// The developer tools that belong to this tab, as the inspected tab or as the front-end's, end:
// the relay closes and the front-end's tab with it.
void close_tab_devtools(const std::string& label);
// Every relay closes; the labels of the front-ends' tabs, which the caller drops.
std::vector<std::string> end_all_tab_devtools();

// The front-end tab showing this tab's developer tools, and its relay's port, while they are open.
std::optional<std::string> devtools_front_end(const std::string& label);
std::optional<std::uint16_t> devtools_relay_port(const std::string& label);

}  // namespace tarnlex::browser
