/*
 * Turns image files into tightly packed RGBA, either from the desktop's thumbnail cache or by
 * decoding the file itself. Both public functions end in rgba_of, which copies the pixels out, so
 * no GdkPixbuf outlives a call. A cache miss is an empty optional, while a failed decode carries
 * an error text.
 */
#include "platform/images.h"

#include <cstring>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <string>
#include <sys/stat.h>

namespace tarnlex::platform {
namespace {

RgbaImage rgba_of(GdkPixbuf* source) {
    // Either branch yields a reference of our own, so the single unref below is right whether or
    // not an alpha channel had to be added.
    GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(source) ? GDK_PIXBUF(g_object_ref(source))
                                                        : gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
    RgbaImage out;
    out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
    out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* data = gdk_pixbuf_read_pixels(pixbuf);
    const std::size_t row = static_cast<std::size_t>(out.width) * 4;
    out.pixels.resize(row * out.height);
    // Rows are copied one at a time because the pixbuf's stride may exceed width * 4; a width of 3
    // gives 12 bytes per row here, whatever the source pads.
    for (std::uint32_t y = 0; y < out.height; ++y)
        std::memcpy(out.pixels.data() + y * row, data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride), row);
    g_object_unref(pixbuf);
    return out;
}

// Consumes the error: the message is copied before the GError is freed, and null is accepted.
std::string take_pixbuf_error(GError* err) {
    std::string m = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return m;
}

}  // namespace

std::optional<RgbaImage> cached_thumbnail(const std::filesystem::path& file, std::uint32_t edge) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    GFile* g = g_file_new_for_path(file.c_str());
    char* uri = g_file_get_uri(g);
    g_object_unref(g);
    // The cache names a thumbnail by the MD5 of the file's URI, not of its path or contents.
    char* md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri, -1);
    g_free(uri);
    const std::string name = std::string(md5) + ".png";
    g_free(md5);
    static const std::pair<const char*, std::uint32_t> kSizes[] = {
        {"normal", 128}, {"large", 256}, {"x-large", 512}, {"xx-large", 1024}};
    const std::filesystem::path root = std::filesystem::path(g_get_user_cache_dir()) / "thumbnails";
    const std::string mtime = std::to_string(static_cast<long long>(st.st_mtime));
    std::optional<RgbaImage> largest;
    // Sizes ascend, so the first valid one of at least `edge` is the smallest that will do. For
    // edge 200, a valid 128 is kept as fallback and 256 is returned; if only 128 is valid, that is
    // the result.
    for (const auto& [folder, size] : kSizes) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file((root / folder / name).c_str(), nullptr);
        if (!pixbuf) continue;
        const char* recorded = gdk_pixbuf_get_option(pixbuf, "tEXt::Thumb::MTime");
        // A thumbnail without a recorded time counts as stale, like one with a different time. The
        // string belongs to the pixbuf, so it is compared before the unref.
        if (recorded && mtime == recorded) {
            auto image = rgba_of(pixbuf);
            g_object_unref(pixbuf);
            if (size >= edge) return image;
            largest = std::move(image);
            continue;
        }
        g_object_unref(pixbuf);
    }
    return largest;
}

Fallible<RgbaImage> load_image_scaled(const std::filesystem::path& file, std::uint32_t edge) {
    int width = 0;
    int height = 0;
    if (!gdk_pixbuf_get_file_info(file.c_str(), &width, &height)) return std::unexpected(std::string("no image loader reads this file"));
    GError* err = nullptr;
    const int e = static_cast<int>(edge);
    // Scaling only shrinks: with edge 1000, a 4000x3000 picture becomes 1000x750 and an 800x600
    // one is loaded as it is.
    GdkPixbuf* pixbuf = width <= e && height <= e ? gdk_pixbuf_new_from_file(file.c_str(), &err)
                                                 : gdk_pixbuf_new_from_file_at_scale(file.c_str(), e, e, TRUE, &err);
    if (!pixbuf) return std::unexpected(take_pixbuf_error(err));
    // EXIF orientation, as every viewer shows a photograph.
    GdkPixbuf* oriented = gdk_pixbuf_apply_embedded_orientation(pixbuf);
    // The oriented pixbuf holds its own reference, so this one goes even when orienting failed.
    // Turning after scaling still fits the square box: 1000x750 becomes 750x1000.
    g_object_unref(pixbuf);
    if (!oriented) return std::unexpected(std::string("image could not be oriented"));
    auto image = rgba_of(oriented);
    g_object_unref(oriented);
    return image;
}

}  // namespace tarnlex::platform
