/*
 * Converts packed 8-bit RGBA pixels to and from PNG and Windows bitmaps. PNG work goes through
 * libpng's simplified API: a PngImage holds the library's state, a decoder begins the read, and
 * finish_rgba_read completes it. decode_dib settles header, channel masks and pixel offset, checks
 * that the rows fit in the input, and then copies them; encode_bmp writes one fixed layout that
 * decode_dib can read back. Nothing is shared between calls.
 */
#include "files/image_codec.h"

#include <cstring>
#include <png.h>

namespace tarnlex::files {
namespace {

// Going through unsigned char keeps bytes from 0x80 up from sign-extending into the higher bits.
// The index isn't checked here, so callers make sure that four bytes exist at that place.
std::uint32_t read_u32le(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t read_u16le(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
void put_u32le(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16le(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

// The channel a mask selects, scaled to 8 bits.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
    // Without this the search for the lowest set bit would find none and shift past the width of
    // the mask.
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    // Scales with rounding: mask 0x3ff00000 gives shift 20 and max 1023, so a value of 512 becomes
    // (130560 + 511) / 1023 = 128. Eight-bit channels pass unchanged.
    const std::uint32_t max = mask >> shift;
    const std::uint32_t v = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>(max == 255 ? v : (v * 255 + max / 2) / max);
}

// Frees libpng's state on every return path. The message lies inside the struct, so it must be
// copied into a string before this object goes.
struct PngImage {
    png_image image{};
    PngImage() {
        image.version = PNG_IMAGE_VERSION;
    }
    ~PngImage() { png_image_free(&image); }
};

// Finishes a read begun on png as 8-bit RGBA into out; false (the cause in png.image.message) when
// the image data does not decode.
bool finish_rgba_read(PngImage& png, RgbaImage& out) {
    // The format must be set before the buffer is sized, because PNG_IMAGE_SIZE depends on it: 3 x
    // 2 pixels as RGBA need 24 bytes. A row stride of 0 asks for rows without padding.
    png.image.format = PNG_FORMAT_RGBA;
    out.width = png.image.width;
    out.height = png.image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(png.image));
    return png_image_finish_read(&png.image, nullptr, out.pixels.data(), 0, nullptr);
}

}  // namespace

// Runs the writer twice: with no buffer to learn the size, then into a buffer of that size. libpng
// reads by width and height, not by the vector's length, so pixels must hold width * height * 4
// bytes.
Fallible<std::string> encode_png(const RgbaImage& image) {
    PngImage png;
    png.image.width = image.width;
    png.image.height = image.height;
    png.image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&png.image, nullptr, &size, 0, image.pixels.data(), 0, nullptr))
        return std::unexpected(std::string(png.image.message));
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&png.image, out.data(), &size, 0, image.pixels.data(), 0, nullptr))
        return std::unexpected(std::string(png.image.message));
    out.resize(size);
    return out;
}

Fallible<RgbaImage> decode_png(std::string_view bytes) {
    PngImage png;
    if (!png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size()))
        return std::unexpected(std::string(png.image.message));
    RgbaImage out;
    if (!finish_rgba_read(png, out)) return std::unexpected(std::string(png.image.message));
    return out;
}

// The stage in the error tells a bad header, a picture without colour and undecodable data apart.
// The colour test has to come before finish_rgba_read, which overwrites the format that the header
// gave.
std::expected<RgbaImage, StrictPngError> decode_colour_png(std::string_view bytes) {
    using Stage = StrictPngError::Stage;
    PngImage png;
    if (!png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size()))
        return std::unexpected(StrictPngError{Stage::Header, png.image.message});
    // Palettes and transparency expand, 16-bit channels shrink and alpha is added: colour ends as
    // RGBA, grey as grey with alpha, which the clipboard writer does not take.
    if (!(png.image.format & PNG_FORMAT_FLAG_COLOR))
        return std::unexpected(StrictPngError{Stage::Colour, "GrayscaleAlpha / Eight"});
    RgbaImage out;
    if (!finish_rgba_read(png, out)) return std::unexpected(StrictPngError{Stage::Frame, png.image.message});
    return out;
}

// Takes a bitmap with or without the 14-byte "BM" file header; base is where the info header
// starts. The result has its top row first, whichever way the input is stored.
Fallible<RgbaImage> decode_dib(std::string_view bytes) {
    std::size_t base = 0;
    std::size_t pixel_offset = 0;
    if (bytes.size() >= 14 && bytes.substr(0, 2) == "BM") {
        pixel_offset = read_u32le(bytes, 10);
        base = 14;
    }
    // 12 bytes is the smallest header accepted, enough to read the size field; the full length is
    // checked once that size is known.
    if (bytes.size() < base + 12) return std::unexpected(std::string("bitmap header cut short"));
    const std::uint32_t header = read_u32le(bytes, base);
    if (header != 12 && header != 40 && header != 52 && header != 56 && header != 108 && header != 124)
        return std::unexpected("unsupported bitmap header size " + std::to_string(header));
    if (bytes.size() < base + header) return std::unexpected(std::string("bitmap header cut short"));
    // 64 bits wide, so that negating the lowest 32-bit height can't overflow.
    std::int64_t width = 0, height = 0;
    std::uint16_t bpp = 0;
    std::uint32_t compression = 0;
    // The 12-byte header has 16-bit sizes and no compression field, so compression stays 0, which
    // is BI_RGB.
    if (header == 12) {
        width = read_u16le(bytes, base + 4);
        height = static_cast<std::int16_t>(read_u16le(bytes, base + 6));
        bpp = read_u16le(bytes, base + 10);
    } else {
        width = static_cast<std::int32_t>(read_u32le(bytes, base + 4));
        height = static_cast<std::int32_t>(read_u32le(bytes, base + 8));
        bpp = read_u16le(bytes, base + 14);
        compression = read_u32le(bytes, base + 16);
    }
    constexpr std::uint32_t kBiRgb = 0, kBiBitfields = 3;
    // Used when the header brings no masks. An alpha mask of 0 makes the copy loop write 255,
    // fully opaque.
    std::uint32_t red = 0x00ff0000, green = 0x0000ff00, blue = 0x000000ff, alpha = 0;
    std::size_t masks_after_header = 0;
    if (compression == kBiBitfields) {
        if (header >= 52) {
            red = read_u32le(bytes, base + 40);
            green = read_u32le(bytes, base + 44);
            blue = read_u32le(bytes, base + 48);
        } else {
            // A 40-byte header is followed by the three masks.
            if (bytes.size() < base + header + 12) return std::unexpected(std::string("bitmap masks cut short"));
            red = read_u32le(bytes, base + header);
            green = read_u32le(bytes, base + header + 4);
            blue = read_u32le(bytes, base + header + 8);
            masks_after_header = 12;
        }
        if (header >= 56) alpha = read_u32le(bytes, base + 52);
    } else if (compression == kBiRgb && bpp == 32 && header >= 56 && read_u32le(bytes, base + 52) == 0xff000000) {
        // Written as BI_RGB but with an alpha mask: its alpha is real.
        alpha = 0xff000000;
        // If all three colour masks are 0, the defaults stay; otherwise the colours would come out
        // black.
        if (header >= 52 && (read_u32le(bytes, base + 40) | read_u32le(bytes, base + 44) | read_u32le(bytes, base + 48))) {
            red = read_u32le(bytes, base + 40);
            green = read_u32le(bytes, base + 44);
            blue = read_u32le(bytes, base + 48);
        }
    } else if (compression != kBiRgb) {
        return std::unexpected("unsupported bitmap compression " + std::to_string(compression));
    }
    if (bpp != 24 && bpp != 32) return std::unexpected("unsupported bitmap depth " + std::to_string(bpp));
    if (width <= 0 || height == 0) return std::unexpected(std::string("bitmap size is zero"));
    const bool top_down = height < 0;
    const std::uint64_t w = static_cast<std::uint64_t>(width);
    const std::uint64_t h = static_cast<std::uint64_t>(top_down ? -height : height);
    // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 * 4 = 12 bytes,
    // 9 of them colour.
    const std::uint64_t stride = (w * bpp + 31) / 32 * 4;
    // The file header's pixel offset counts from the first byte of the input. When it is 0 or
    // there is no file header, the pixels are taken to follow the header and any masks.
    const std::size_t start = base ? (pixel_offset ? pixel_offset : base + header + masks_after_header)
                                   : header + masks_after_header;
    // Testing start first keeps the subtraction from wrapping, and dividing avoids a product of
    // height and stride. This must precede the resize below, so that a header can't ask for far
    // more memory than its input justifies.
    if (start > bytes.size() || (bytes.size() - start) / stride < h) return std::unexpected(std::string("bitmap pixels cut short"));
    RgbaImage out;
    out.width = static_cast<std::uint32_t>(w);
    out.height = static_cast<std::uint32_t>(h);
    out.pixels.resize(w * h * 4);
    for (std::uint64_t y = 0; y < h; ++y) {
        // In a bottom-up bitmap of 3 rows, output row 0 comes from stored row 2.
        const std::uint64_t src_row = top_down ? y : h - 1 - y;
        std::string_view row = bytes.substr(start + src_row * stride, stride);
        std::uint8_t* dst = out.pixels.data() + y * w * 4;
        for (std::uint64_t x = 0; x < w; ++x) {
            // 24-bit pixels are stored blue, green, red, and the masks aren't consulted for them.
            if (bpp == 24) {
                dst[x * 4 + 0] = static_cast<std::uint8_t>(row[x * 3 + 2]);
                dst[x * 4 + 1] = static_cast<std::uint8_t>(row[x * 3 + 1]);
                dst[x * 4 + 2] = static_cast<std::uint8_t>(row[x * 3 + 0]);
                dst[x * 4 + 3] = 255;
            } else {
                const std::uint32_t p = read_u32le(row, x * 4);
                dst[x * 4 + 0] = channel(p, red);
                dst[x * 4 + 1] = channel(p, green);
                dst[x * 4 + 2] = channel(p, blue);
                dst[x * 4 + 3] = alpha ? channel(p, alpha) : 255;
            }
        }
    }
    return out;
}

// The order of the writes is the file layout, so a field added or moved shifts all that follow.
// The headers take 14 + 124 = 138 bytes; a 2 x 2 picture adds 16 for 154 in total.
std::string encode_bmp(const RgbaImage& image) {
    const std::uint32_t pixels = image.width * image.height * 4;
    std::string out;
    out.reserve(14 + 124 + pixels);
    out += "BM";
    put_u32le(out, 14 + 124 + pixels);
    put_u32le(out, 0);
    put_u32le(out, 14 + 124);
    put_u32le(out, 124);
    put_u32le(out, image.width);
    // The negative height lets the pixel loop below copy rows in their own order. With 4 bytes per
    // pixel, rows need no padding.
    put_u32le(out, static_cast<std::uint32_t>(-static_cast<std::int32_t>(image.height)));  // rows top first
    put_u16le(out, 1);
    put_u16le(out, 32);
    put_u32le(out, 3);  // BI_BITFIELDS
    put_u32le(out, pixels);
    put_u32le(out, 2835);
    put_u32le(out, 2835);
    put_u32le(out, 0);
    put_u32le(out, 0);
    put_u32le(out, 0x00ff0000);
    put_u32le(out, 0x0000ff00);
    put_u32le(out, 0x000000ff);
    put_u32le(out, 0xff000000);
    put_u32le(out, 0x73524742);  // LCS_sRGB
    out.append(36, '\0');        // end points, unused for sRGB
    put_u32le(out, 0);
    put_u32le(out, 0);
    put_u32le(out, 0);
    put_u32le(out, 4);  // LCS_GM_IMAGES
    put_u32le(out, 0);
    put_u32le(out, 0);
    put_u32le(out, 0);
    // Swaps red and blue to match the masks above: blue is the lowest byte of the little-endian
    // pixel, alpha the highest. An incomplete last pixel is left out.
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        out.push_back(static_cast<char>(image.pixels[i + 2]));
        out.push_back(static_cast<char>(image.pixels[i + 1]));
        out.push_back(static_cast<char>(image.pixels[i + 0]));
        out.push_back(static_cast<char>(image.pixels[i + 3]));
    }
    return out;
}

}  // namespace tarnlex::files
