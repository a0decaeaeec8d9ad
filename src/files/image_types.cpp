/*
 * Turns a file extension into an image MIME type by scanning a small fixed table.
 */
#include "files/image_types.h"

#include <utility>

#include "core/text.h"

namespace tarnlex::files {

std::optional<std::string> mime_for_extension(std::string_view ext) {
    // The table's keys are lower case, so "PNG" must be folded to match; ".png" with its dot finds
    // nothing.
    auto e = core::ascii_lower(ext);
    static const std::pair<std::string_view, std::string_view> kTable[] = {
        {"png", "image/png"},   {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"},  {"gif", "image/gif"},   {"webp", "image/webp"},
        {"svg", "image/svg+xml"}, {"bmp", "image/bmp"}, {"ico", "image/x-icon"}, {"avif", "image/avif"}};
    for (const auto& [k, v] : kTable)
        if (e == k) return std::string(v);
    return std::nullopt;
}

}  // namespace tarnlex::files
