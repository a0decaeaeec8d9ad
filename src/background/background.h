#pragma once
// The workbench's background images in the instance's "backgrounds" folder: stored, listed (ten
// kept), read back as data URLs and deleted, never outside that folder nor through a link.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnlex::background {

// The images kept after each stored user image.
inline constexpr std::size_t kRetained = 10;

// "backgrounds" in the instance's data folder, created with its parents.
Fallible<std::filesystem::path> backgrounds_dir(const std::filesystem::path& data_dir);
// The canonical form of path when it lies inside the folder.
Fallible<std::filesystem::path> ensure_in_backgrounds_dir(const std::filesystem::path& data_dir, const std::filesystem::path& path);
// The folder's regular files (their own type), highest sort key first.
std::vector<std::filesystem::path> list_backgrounds(const std::filesystem::path& folder);
void prune_backgrounds(const std::filesystem::path& folder);
// "image/jpeg" and the like by the lower-cased extension; "image/png" for any other.
std::string_view mime_of(const std::filesystem::path& path);

Fallible<std::string> set_background_image(const std::filesystem::path& data_dir, const std::string& source_path);
Fallible<std::string> set_background_image_from_data(const std::filesystem::path& data_dir, std::string_view data_base64,
                                                     std::string_view ext);
Fallible<std::string> read_background_image_base64(const std::filesystem::path& data_dir, const std::string& path);
Fallible<std::vector<std::string>> list_background_images(const std::filesystem::path& data_dir);
Fallible<void> clear_background_image(const std::filesystem::path& data_dir);
Fallible<void> delete_background_image(const std::filesystem::path& data_dir, const std::string& path);

}  // namespace tarnlex::background
