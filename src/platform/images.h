#pragma once
// Pictures of files as the desktop sees them: the freedesktop thumbnail cache that file
// managers fill, and whatever gdk-pixbuf's loaders decode. Callable from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.h"

namespace tarnlex::platform {

// 8-bit RGBA, rows top first, no padding.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// The cached thumbnail of a file (the smallest cached size of at least `edge`, else the
// largest), only while its recorded modification time is the file's own.
std::optional<RgbaImage> cached_thumbnail(const std::filesystem::path& file, std::uint32_t edge);

// The file decoded and, when larger, scaled to fit edge x edge with its proportions; the error
// text when no loader reads it.
Fallible<RgbaImage> load_image_scaled(const std::filesystem::path& file, std::uint32_t edge);

}  // namespace tarnlex::platform
