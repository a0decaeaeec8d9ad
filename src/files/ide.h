#pragma once
// Opening a project in IntelliJ IDEA and showing pictures of files: the launcher the user
// stored, or one found on PATH, in JetBrains Toolbox's folders, /opt and /snap/bin; started in
// its own session with the path as its one argument, never through a shell.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tarnlex::files {

// Where the search looks besides PATH; tests point these at their own folders.
struct IdeaSearchPlaces {
    std::string path_value;                               // the PATH searched for the launchers
    std::vector<std::filesystem::path> scanned_folders;   // folders whose IDE-named entries are looked into
    std::vector<std::filesystem::path> launcher_files;    // fixed launchers (snap, Toolbox scripts)
};
// PATH as children get it, ~/.local/share/JetBrains/Toolbox/apps, /opt, /opt/jetbrains,
// /usr/local, /usr/share, ~/opt, ~/Applications and /snap/bin's IDEA commands.
IdeaSearchPlaces default_idea_places();

// The launcher: a bare program name found on PATH ("idea", "idea.sh"), or a path.
std::optional<std::string> find_idea_executable(const IdeaSearchPlaces& places);
// The folder's bin/idea or bin/idea.sh.
std::optional<std::filesystem::path> find_idea_in_bin(const std::filesystem::path& folder);
std::optional<std::filesystem::path> scan_idea_dirs(const std::filesystem::path& folder);
// Starts program with the one argument in its own session; true when it started. A bare name is
// looked up in path_value when given, else in the children's PATH.
bool spawn_with_arg(const std::string& program, const std::string& argument,
                    const std::optional<std::string>& path_value = std::nullopt);

struct IdeaOpen {
    // The launcher to store when a search found it and the start succeeded.
    std::optional<std::string> found;
};
// Opens path with the stored launcher, or a found one ("IDEA_PATH_INVALID", "IDEA_NOT_FOUND").
Fallible<IdeaOpen> open_in_idea(const std::string& path, const std::optional<std::string>& stored,
                                const IdeaSearchPlaces& places);

// A picture of the file as a PNG data URL: its cached thumbnail or the picture itself, scaled to
// fit size x size (clamped to 32..1024) and made opaque.
Fallible<std::string> shell_thumbnail(const std::string& path, std::optional<std::uint32_t> size);
// The IDE's icon: bin/idea.png beside the stored or found launcher; none when there is none.
std::optional<std::string> ide_icon(const std::optional<std::string>& stored, std::optional<std::uint32_t> size,
                                    const std::string& path_value);

}  // namespace tarnlex::files
