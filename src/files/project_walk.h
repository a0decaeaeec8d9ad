#pragma once
// The one walk of a project folder that the searches share: depth first in listing order,
// folders of dependencies, build output, caches, editors and version control never entered,
// links never followed, nothing read below the depth limit.
#include <functional>
#include <string>
#include <string_view>

namespace tarnlex::files {

enum class WalkKind { Folder, File, Other };  // Other: links, sockets, devices

struct WalkEntry {
    int dir_fd;                 // the open folder holding the entry
    const char* name;           // its name there
    std::string_view relative;  // the path below the project, "/" separated
    WalkKind kind;
};

// True for the 27 folder names a project walk never enters (compared exactly).
bool is_ignored_project_dir(std::string_view name);

// Calls on_entry for each entry (ignored folders included), then walks a real folder that is not
// ignored one level deeper, up to depth 12 below root. stop() is asked on entering a folder and
// before each entry; once it says true the walk ends.
void walk_project(const std::string& root, const std::function<bool()>& stop,
                  const std::function<void(const WalkEntry&)>& on_entry);

}  // namespace tarnlex::files
