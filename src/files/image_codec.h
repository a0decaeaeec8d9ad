#pragma once
// Picture bytes to and from 8-bit RGBA: PNG through libpng's simplified interface, and the
// device-independent bitmaps of BMP files (our own small reader and writer).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/images.h"

namespace tarnlex::files {

using platform::RgbaImage;

// A PNG of the pixels: 8 bits per channel, colour type RGBA, not interlaced.
Fallible<std::string> encode_png(const RgbaImage& image);
// Any PNG as RGBA (palettes, grey and 16-bit channels converted).
Fallible<RgbaImage> decode_png(std::string_view bytes);

// A PNG as the clipboard writer takes it: only colour pictures; a grey one is refused with the
// names of what it decodes to ("GrayscaleAlpha", "Eight"). Errors carry their stage.
struct StrictPngError {
    enum class Stage { Header, Frame, Colour } stage;
    std::string message;  // the decoder's text, or "<colour type> / <bit depth>"
};
std::expected<RgbaImage, StrictPngError> decode_colour_png(std::string_view bytes);

// A BMP file or a bare DIB (headers of 12, 40, 52, 56, 108 or 124 bytes; 24 or 32 bits per
// pixel, BI_RGB or BI_BITFIELDS), rows in either order. A 32-bit BI_RGB bitmap whose header
// names the alpha mask 0xFF000000 keeps its alpha.
Fallible<RgbaImage> decode_dib(std::string_view bytes);
// A BMP file with a 124-byte header: 32 bits per pixel, BI_BITFIELDS, sRGB.
std::string encode_bmp(const RgbaImage& image);

}  // namespace tarnlex::files
