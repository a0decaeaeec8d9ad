/*
 * Finds and starts an IDE launcher, and turns image files into PNG data URLs. open_in_idea prefers
 * the stored launcher and searches when none is stored: PATH first, then fixed launcher files,
 * then scanned folders. shell_thumbnail and ide_icon both load pixels scaled to a clamped edge,
 * settle the alpha bytes and finish in png_data_url. The functions share no state; the PATH to
 * search comes in from the caller.
 */
#include "files/ide.h"

#include <algorithm>
#include <span>

#include "core/child_process.h"
#include "core/file_kind.h"
#include "core/home_dir.h"
#include "core/long_lived_child.h"
#include "core/path_env.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "files/image_codec.h"
#include "files/limits.h"
#include "files/local_files.h"

namespace fs = std::filesystem;

namespace tarnlex::files {
namespace {

// A folder that can't be opened gives an empty list. An entry whose type can't be read is skipped,
// since a successful increment clears ec again; a failed increment ends the walk and keeps what
// was found.
std::vector<fs::path> subfolders(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec)) out.push_back(it->path());
    return out;
}

// Failure is told through error, which stays untouched on success. Callers pass it in empty and
// test it instead of the returned string.
std::string png_data_url(const RgbaImage& image, std::string_view failure_prefix, std::string& error) {
    auto png = encode_png(image);
    if (!png) {
        error = std::string(failure_prefix) + png.error();
        return "";
    }
    return "data:image/png;base64," + core::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
}

// The fallback is clamped as well. With bounds of 32 and 1024, a size of 10 becomes 32 and 5000
// becomes 1024.
std::uint32_t clamp_edge(std::optional<std::uint32_t> size, std::uint32_t fallback) {
    return std::clamp(size.value_or(fallback), limits::kThumbnailMinEdge, limits::kThumbnailMaxEdge);
}

}  // namespace

IdeaSearchPlaces default_idea_places() {
    IdeaSearchPlaces places;
    places.path_value = core::fix_path_env();
    // Without a home folder the search still covers the system-wide places below.
    if (auto home = core::home_dir()) {
        places.scanned_folders.push_back(*home / ".local/share/JetBrains/Toolbox/apps");
        places.launcher_files.push_back(*home / ".local/share/JetBrains/Toolbox/scripts/idea");
        places.scanned_folders.push_back(*home / "opt");
        places.scanned_folders.push_back(*home / "Applications");
    }
    for (const char* folder : {"/opt", "/opt/jetbrains", "/opt/JetBrains", "/usr/local", "/usr/share"})
        places.scanned_folders.emplace_back(folder);
    for (const char* launcher : {"/snap/bin/intellij-idea-ultimate", "/snap/bin/intellij-idea-community"})
        places.launcher_files.emplace_back(launcher);
    return places;
}

// When both scripts exist, bin/idea wins.
std::optional<fs::path> find_idea_in_bin(const fs::path& folder) {
    if (!core::is_dir(folder)) return std::nullopt;
    for (const char* name : {"bin/idea", "bin/idea.sh"})
        if (core::is_file(folder / name)) return folder / name;
    return std::nullopt;
}

// Looks at two depths below a matching entry: folder/entry/bin and folder/entry/sub/bin. The first
// hit in directory order is returned, and that order is unspecified, so with several installs the
// choice isn't fixed.
std::optional<fs::path> scan_idea_dirs(const fs::path& folder) {
    if (!core::is_dir(folder)) return std::nullopt;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Lower-cased first, so that "IntelliJ" and "IDEA" match too. Testing the name before the
        // type saves looking into unrelated folders.
        const std::string name = core::ascii_lower(it->path().filename().string());
        if (name.find("idea") == std::string::npos && name.find("intellij") == std::string::npos) continue;
        if (!it->is_directory(ec)) continue;
        if (auto hit = find_idea_in_bin(it->path())) return hit;
        for (const auto& sub : subfolders(it->path()))
            if (auto hit = find_idea_in_bin(sub)) return hit;
    }
    return std::nullopt;
}

// A PATH hit is returned as the bare name, not the full path, so it has to be started with the
// same PATH it was found in; open_in_idea passes places.path_value on for that.
std::optional<std::string> find_idea_executable(const IdeaSearchPlaces& places) {
    for (const char* name : {"idea", "idea.sh"})
        if (core::find_in_path(name, places.path_value)) return std::string(name);
    for (const auto& launcher : places.launcher_files)
        if (core::is_file(launcher)) return launcher.string();
    for (const auto& folder : places.scanned_folders)
        if (auto hit = scan_idea_dirs(folder)) return hit->string();
    return std::nullopt;
}

// True says that the process was started, not that the program accepted the argument.
bool spawn_with_arg(const std::string& program, const std::string& argument, const std::optional<std::string>& path_value) {
    core::Command cmd = core::hidden_command(program);
    cmd.args = {argument};
    if (path_value) cmd.set_env("PATH", *path_value);
    return core::spawn_detached(cmd).has_value();
}

Fallible<IdeaOpen> open_in_idea(const std::string& path, const std::optional<std::string>& stored,
                                const IdeaSearchPlaces& places) {
    // A std::string can hold a NUL byte where the system call would stop reading, so exists would
    // test a shorter path than the one given. An error while checking counts as missing.
    std::error_code ec;
    if (path.find('\0') != std::string::npos || !fs::exists(path, ec))
        return std::unexpected(core::say("path.missing", "路径不存在: {path}", {path}));
    // A stored launcher that doesn't start is reported at once, with no search as a fallback. On
    // success found stays empty, as there is nothing new to store.
    if (stored && !stored->empty()) {
        if (!spawn_with_arg(*stored, path)) return std::unexpected(std::string("IDEA_PATH_INVALID"));
        return IdeaOpen{};
    }
    auto launcher = find_idea_executable(places);
    if (!launcher || !spawn_with_arg(*launcher, path, places.path_value)) return std::unexpected(std::string("IDEA_NOT_FOUND"));
    return IdeaOpen{launcher};
}

Fallible<std::string> shell_thumbnail(const std::string& path, std::optional<std::uint32_t> size) {
    // The checks and loading use the expanded path, while the error message shows the path as the
    // caller typed it.
    const std::string full = expand_tilde(path);
    std::error_code ec;
    if (full.find('\0') != std::string::npos || !fs::exists(full, ec)) return std::unexpected(core::say("files.file_missing", "文件不存在: {path}", {path}));
    const std::uint32_t edge = clamp_edge(size, limits::kThumbnailDefaultEdge);
    // The picture itself is decoded only when no cached thumbnail came back.
    auto image = platform::cached_thumbnail(full, edge);
    if (!image) {
        auto decoded = platform::load_image_scaled(full, edge);
        if (!decoded) return std::unexpected(core::say("files.no_thumbnail", "该文件没有可用缩略图"));
        image = std::move(*decoded);
    }
    if (image->width == 0 || image->height == 0) return std::unexpected(core::say("files.no_thumbnail", "该文件没有可用缩略图"));
    // A thumbnail is shown on the panel's own background: fully opaque, as the desktop draws it.
    for (std::size_t i = 3; i < image->pixels.size(); i += 4) image->pixels[i] = 255;
    std::string error;
    std::string url = png_data_url(*image, "PNG 编码失败: ", error);
    if (!error.empty()) return std::unexpected(error);
    return url;
}

std::optional<std::string> ide_icon(const std::optional<std::string>& stored, std::optional<std::uint32_t> size,
                                    const std::string& path_value) {
    // The stored value may be a file path or a bare name to look up in path_value. When it is
    // blank, just "idea" is tried in PATH, not the wider search of find_idea_executable.
    const std::string value = core::trim(stored.value_or(""));
    std::optional<fs::path> launcher;
    if (!value.empty()) launcher = core::is_file(value) ? std::optional<fs::path>(value) : core::find_in_path(value, path_value);
    else launcher = core::find_in_path("idea", path_value);
    if (!launcher) return std::nullopt;
    // The launcher in PATH is often a link into the IDE's own bin folder, where its icon lies.
    std::error_code ec;
    // If /usr/local/bin/idea links to /opt/idea/bin/idea, the icon is sought at
    // /opt/idea/bin/idea.png. When the link can't be resolved, the launcher's own folder is used.
    const fs::path real = fs::canonical(*launcher, ec);
    const fs::path icon = (ec ? *launcher : real).parent_path() / "idea.png";
    if (!core::is_file(icon)) return std::nullopt;
    auto image = platform::load_image_scaled(icon, clamp_edge(size, limits::kIdeIconDefaultEdge));
    if (!image || image->width == 0 || image->height == 0) return std::nullopt;
    // An icon keeps its transparency, unless it has none at all (every alpha 0): then it is opaque.
    bool all_clear = true;
    // Alpha is the fourth byte of a pixel, hence the start at 3; the scan stops at the first one
    // that isn't 0.
    for (std::size_t i = 3; i < image->pixels.size() && all_clear; i += 4) all_clear = image->pixels[i] == 0;
    if (all_clear)
        for (std::size_t i = 3; i < image->pixels.size(); i += 4) image->pixels[i] = 255;
    std::string error;
    std::string url = png_data_url(*image, "", error);
    if (!error.empty()) return std::nullopt;
    return url;
}

}  // namespace tarnlex::files
