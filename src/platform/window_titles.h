#pragma once
// The titles of the visible top-level windows of the X display, by the process id each window
// names (_NET_WM_PID). Wayland offers no such list: there the map is empty.
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace tarnlex::platform {

// At most max_each distinct titles per process, in stacking order; empty without an X display.
std::unordered_map<pid_t, std::vector<std::string>> window_titles_by_pid(std::size_t max_each);

}  // namespace tarnlex::platform
