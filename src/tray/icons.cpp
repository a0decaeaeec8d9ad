/*
 * Draws the tray icon and the menu icons as vector art and hands them out as straight RGBA pixel
 * buffers. A painter is a callable that issues cairo calls: draw_menu_icon picks one for an icon,
 * and render runs it on a fresh surface and converts the pixels. tray_image and menu_icon do this
 * on first use and keep the results in function-local statics, so later calls return the same
 * buffers. icon_with_status_dot copies the tray image and writes its disc straight into the
 * pixels, without cairo. Menu artwork uses fixed coordinates in a 16-unit square, one unit per
 * pixel, so a larger menu size needs scaling added.
 */
#include "tray/icons.h"

#include <array>
#include <cairo.h>
#include <cmath>
#include <functional>

#include "tray/limits.h"

namespace tarnlex::tray {
namespace {

// Channels run from 0 to 1, the range cairo_set_source_rgb takes, hence the division by 255 below:
// 0x7D is 125, which gives about 0.49.
struct Colour {
    double r, g, b;
};
constexpr Colour kGrey{0x7D / 255.0, 0x87 / 255.0, 0x96 / 255.0};
constexpr Colour kBlue{0x4A / 255.0, 0x8A / 255.0, 0xF0 / 255.0};
constexpr Colour kGreen{0x2E / 255.0, 0x9E / 255.0, 0x62 / 255.0};
constexpr Colour kRed{0xE0 / 255.0, 0x48 / 255.0, 0x4E / 255.0};
constexpr Colour kStopped{0x8B / 255.0, 0x91 / 255.0, 0x9C / 255.0};
constexpr Colour kAmber{0xF2 / 255.0, 0xA6 / 255.0, 0x3B / 255.0};
constexpr Colour kDark{0x1E / 255.0, 0x22 / 255.0, 0x2A / 255.0};

using Painter = std::function<void(cairo_t*)>;

// Cairo's premultiplied native-endian ARGB, turned into straight RGBA.
platform::RgbaImage render(int size, const Painter& paint) {
    // A new image surface starts fully transparent, so pixels that the painter leaves alone end up
    // with alpha 0.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    // Set before paint runs so that all painters inherit round ends and corners; they change only
    // colour and line width.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    paint(cr);
    cairo_destroy(cr);
    // Pending drawing must reach the surface's memory before the pixels are read directly.
    cairo_surface_flush(surface);
    platform::RgbaImage image{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Cairo chooses the row length in bytes, so source rows are found through the stride, while
    // the output rows are packed with no padding.
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // Reading the pixel as one 32-bit value puts alpha in the top byte, then red, green
            // and blue, whatever the machine's byte order.
            std::uint32_t px = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
            std::uint8_t a = px >> 24;
            // Undoes the premultiplication, with a / 2 added to round to nearest: a stored 64 at
            // alpha 128 gives (16320 + 64) / 128 = 128. Alpha 0 yields 0 instead of a division by
            // zero, and the cap at 255 keeps the narrowing cast from wrapping.
            auto straight = [a](std::uint32_t c) {
                return static_cast<std::uint8_t>(a ? std::min<std::uint32_t>(255, (c * 255 + a / 2) / a) : 0);
            };
            std::uint8_t* out = &image.pixels[(static_cast<std::size_t>(y) * size + x) * 4];
            out[0] = straight((px >> 16) & 0xFF);
            out[1] = straight((px >> 8) & 0xFF);
            out[2] = straight(px & 0xFF);
            out[3] = a;
        }
    // The surface owns the memory behind data, so it can go only after the copy loop.
    cairo_surface_destroy(surface);
    return image;
}

// Only adds a closed outline to the path; the caller strokes or fills it. The new sub-path stops
// cairo from drawing a line from an earlier point to the first arc, and cairo itself joins the
// four corner arcs with the straight edges. A radius of half the height gives fully round ends.
void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// The colour also applies to fills, and both settings hold until the next pen call.
void pen(cairo_t* cr, Colour c, double width = 1.3) {
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
    cairo_set_line_width(cr, width);
}

void prompt(cairo_t* cr, double s) {
    // s scales the 32-pixel artwork.
    rounded(cr, 1 * s, 1 * s, 30 * s, 30 * s, 6 * s);
    // Filling empties the path, so the square is not outlined by the amber strokes that follow.
    cairo_set_source_rgb(cr, kDark.r, kDark.g, kDark.b);
    cairo_fill(cr);
    pen(cr, kAmber, 3 * s);
    cairo_move_to(cr, 7 * s, 9 * s);
    cairo_line_to(cr, 14 * s, 16 * s);
    cairo_line_to(cr, 7 * s, 23 * s);
    cairo_move_to(cr, 16 * s, 23 * s);
    cairo_line_to(cr, 22 * s, 23 * s);
    cairo_stroke(cr);
    // Cairo applies one width to a whole stroke, so the thinner bar needs a stroke of its own.
    pen(cr, kAmber, 2.2 * s);
    cairo_move_to(cr, 25.5 * s, 8 * s);
    cairo_line_to(cr, 25.5 * s, 18 * s);
    cairo_stroke(cr);
}

// Uses the pen the caller has set. The tail starts and ends on the bottom edge, at y = 2.5 + 9 =
// 11.5, and the stroke leaves an empty path for further drawing.
void bubble(cairo_t* cr) {
    rounded(cr, 1.5, 2.5, 13, 9, 2.5);
    cairo_move_to(cr, 4.5, 11.5);
    cairo_line_to(cr, 4, 14.5);
    cairo_line_to(cr, 7.5, 11.5);
    cairo_stroke(cr);
}

void folder(cairo_t* cr) {
    cairo_move_to(cr, 1.5, 3.5);
    cairo_line_to(cr, 6, 3.5);
    cairo_line_to(cr, 7.5, 5);
    cairo_line_to(cr, 14.5, 5);
    cairo_line_to(cr, 14.5, 13.5);
    cairo_line_to(cr, 1.5, 13.5);
    cairo_close_path(cr);
    cairo_stroke(cr);
}

// Must start on an empty path, because cairo_arc draws a line from the current point if there is
// one. The hands scale with r: one goes up by 0.6 r, the other right by 0.5 r.
void clock(cairo_t* cr, double cx, double cy, double r) {
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
    cairo_move_to(cr, cx, cy - r * 0.6);
    cairo_line_to(cr, cx, cy);
    cairo_line_to(cr, cx + r * 0.5, cy);
    cairo_stroke(cr);
}

// Returns a painter and draws nothing itself. A value without a case gets the empty painter at the
// end, which renders as a fully transparent image, so a new enumerator needs its own case here.
Painter draw_menu_icon(MenuIcon icon) {
    switch (icon) {
    case MenuIcon::Application: return [](cairo_t* cr) { prompt(cr, 0.5); };
    case MenuIcon::Window:
        return [](cairo_t* cr) {
            pen(cr, kGrey);
            cairo_rectangle(cr, 1.5, 2.5, 13, 11);
            cairo_move_to(cr, 1.5, 5.5);
            cairo_line_to(cr, 14.5, 5.5);
            cairo_stroke(cr);
        };
    case MenuIcon::EyeStruck:
        return [](cairo_t* cr) {
            pen(cr, kGrey);
            cairo_move_to(cr, 1.5, 8);
            // Two curves meet at (1.5, 8) and (14.5, 8). With control points at y = 3 and y = 13
            // the lids reach only y = 4.25 and y = 11.75.
            cairo_curve_to(cr, 5, 3, 11, 3, 14.5, 8);
            cairo_curve_to(cr, 11, 13, 5, 13, 1.5, 8);
            // Stroking here clears the path; otherwise the pupil's arc would be joined to the
            // outline by a line.
            cairo_stroke(cr);
            cairo_arc(cr, 8, 8, 2, 0, 2 * M_PI);
            cairo_stroke(cr);
            cairo_move_to(cr, 2.5, 13.5);
            cairo_line_to(cr, 13.5, 2.5);
            cairo_stroke(cr);
        };
    case MenuIcon::BubblePlus:
        return [](cairo_t* cr) {
            pen(cr, kBlue);
            bubble(cr);
            cairo_move_to(cr, 8, 4.5);
            cairo_line_to(cr, 8, 9.5);
            cairo_move_to(cr, 5.5, 7);
            cairo_line_to(cr, 10.5, 7);
            cairo_stroke(cr);
        };
    case MenuIcon::ClockHistory:
        return [](cairo_t* cr) {
            pen(cr, kGrey);
            clock(cr, 8.5, 8.5, 5.5);
            cairo_move_to(cr, 1.5, 5);
            cairo_line_to(cr, 3, 8);
            cairo_line_to(cr, 5.5, 6);
            cairo_stroke(cr);
        };
    case MenuIcon::Bubble:
        return [](cairo_t* cr) {
            pen(cr, kGrey);
            bubble(cr);
        };
    case MenuIcon::FolderClock:
        return [](cairo_t* cr) {
            pen(cr, kGrey);
            folder(cr);
            clock(cr, 10.5, 10, 2.8);
        };
    case MenuIcon::Folder:
        return [](cairo_t* cr) {
            pen(cr, kGrey);
            folder(cr);
        };
    case MenuIcon::Robot:
        return [](cairo_t* cr) {
            pen(cr, kGrey);
            rounded(cr, 2.5, 5, 11, 8.5, 2);
            cairo_move_to(cr, 8, 5);
            cairo_line_to(cr, 8, 2);
            cairo_stroke(cr);
            cairo_arc(cr, 5.8, 9, 1, 0, 2 * M_PI);
            cairo_fill(cr);
            cairo_arc(cr, 10.2, 9, 1, 0, 2 * M_PI);
            cairo_fill(cr);
        };
    case MenuIcon::Phone:
        return [](cairo_t* cr) {
            pen(cr, kGrey);
            rounded(cr, 4.5, 1.5, 7, 13, 1.5);
            cairo_move_to(cr, 7, 12);
            cairo_line_to(cr, 9, 12);
            cairo_stroke(cr);
        };
    case MenuIcon::HollowCircle:
        return [](cairo_t* cr) {
            pen(cr, kStopped, 1.5);
            cairo_arc(cr, 8, 8, 4.5, 0, 2 * M_PI);
            cairo_stroke(cr);
        };
    case MenuIcon::FilledDot:
        return [](cairo_t* cr) {
            pen(cr, kGreen);
            cairo_arc(cr, 8, 8, 5, 0, 2 * M_PI);
            cairo_fill(cr);
        };
    case MenuIcon::Play:
        return [](cairo_t* cr) {
            pen(cr, kGreen);
            cairo_move_to(cr, 4.5, 2.5);
            cairo_line_to(cr, 13, 8);
            cairo_line_to(cr, 4.5, 13.5);
            cairo_close_path(cr);
            cairo_fill(cr);
        };
    case MenuIcon::Link:
        return [](cairo_t* cr) {
            pen(cr, kGrey, 1.5);
            // The two links span x from 1.5 to 9.5 and from 6.5 to 14.5, so they overlap by 3
            // units.
            rounded(cr, 1.5, 5.5, 8, 5, 2.5);
            rounded(cr, 6.5, 5.5, 8, 5, 2.5);
            cairo_stroke(cr);
        };
    case MenuIcon::QrCode:
        return [](cairo_t* cr) {
            pen(cr, kGrey);
            for (auto [x, y] : {std::pair{1.5, 1.5}, {9.5, 1.5}, {1.5, 9.5}}) cairo_rectangle(cr, x, y, 5, 5);
            cairo_stroke(cr);
            // The fourth corner gets small filled squares covering 10 to 12 and 13 to 15 on both
            // axes, which leaves a one-unit gap between them.
            for (auto [x, y] : {std::pair{10, 10}, {13, 13}, {13, 10}, {10, 13}}) cairo_rectangle(cr, x, y, 2, 2);
            cairo_fill(cr);
        };
    case MenuIcon::StopOctagon:
        return [](cairo_t* cr) {
            pen(cr, kRed);
            for (int i = 0; i < 8; ++i) {
                // Starting at 22.5 degrees instead of 0 gives flat sides at the top, bottom, left
                // and right. On the empty path the first cairo_line_to acts as a move.
                double a = M_PI / 8 + i * M_PI / 4;
                cairo_line_to(cr, 8 + 6.5 * std::cos(a), 8 + 6.5 * std::sin(a));
            }
            cairo_close_path(cr);
            cairo_move_to(cr, 5.5, 5.5);
            cairo_line_to(cr, 10.5, 10.5);
            cairo_move_to(cr, 10.5, 5.5);
            cairo_line_to(cr, 5.5, 10.5);
            cairo_stroke(cr);
        };
    case MenuIcon::Gear:
        return [](cairo_t* cr) {
            pen(cr, kGrey, 1.8);
            for (int i = 0; i < 8; ++i) {
                double a = i * M_PI / 4;
                // The teeth start at radius 4.5, while the ring drawn later has radius 4 and width
                // 1.3 and so reaches 4.65, which leaves no gap between them.
                cairo_move_to(cr, 8 + 4.5 * std::cos(a), 8 + 4.5 * std::sin(a));
                cairo_line_to(cr, 8 + 6.5 * std::cos(a), 8 + 6.5 * std::sin(a));
            }
            cairo_stroke(cr);
            pen(cr, kGrey, 1.3);
            cairo_arc(cr, 8, 8, 4, 0, 2 * M_PI);
            cairo_stroke(cr);
            cairo_arc(cr, 8, 8, 1.5, 0, 2 * M_PI);
            cairo_stroke(cr);
        };
    case MenuIcon::UpdateArrow:
        return [](cairo_t* cr) {
            pen(cr, kGrey);
            cairo_arc(cr, 8, 8, 6.5, 0, 2 * M_PI);
            cairo_move_to(cr, 8, 11.5);
            cairo_line_to(cr, 8, 4.5);
            cairo_move_to(cr, 5, 7.5);
            cairo_line_to(cr, 8, 4.5);
            cairo_line_to(cr, 11, 7.5);
            cairo_stroke(cr);
        };
    case MenuIcon::OpenFolder:
        return [](cairo_t* cr) {
            pen(cr, kGrey);
            cairo_move_to(cr, 1.5, 13.5);
            cairo_line_to(cr, 1.5, 3.5);
            cairo_line_to(cr, 6, 3.5);
            cairo_line_to(cr, 7.5, 5);
            cairo_line_to(cr, 12.5, 5);
            cairo_line_to(cr, 12.5, 7.5);
            // Begins a second sub-path for the front flap, so cairo_close_path returns to this
            // point and leaves the back panel's line open.
            cairo_move_to(cr, 1.5, 13.5);
            cairo_line_to(cr, 4, 7.5);
            cairo_line_to(cr, 15, 7.5);
            cairo_line_to(cr, 12.5, 13.5);
            cairo_close_path(cr);
            cairo_stroke(cr);
        };
    case MenuIcon::Scroll:
        return [](cairo_t* cr) {
            pen(cr, kGrey);
            rounded(cr, 3.5, 1.5, 9, 13, 1.5);
            for (double y : {5.0, 8.0, 11.0}) {
                cairo_move_to(cr, 5.5, y);
                cairo_line_to(cr, 10.5, y);
            }
            cairo_stroke(cr);
        };
    case MenuIcon::Restart:
        return [](cairo_t* cr) {
            pen(cr, kGrey, 1.5);
            // Angles grow clockwise on screen. The arc runs from -60 to 288 degrees, leaving a
            // 12-degree opening at the upper right, where the arrowhead is drawn.
            cairo_arc(cr, 8, 8, 5.5, -M_PI / 3, 1.6 * M_PI);
            cairo_stroke(cr);
            cairo_move_to(cr, 13.5, 1.5);
            cairo_line_to(cr, 11.5, 4.5);
            cairo_line_to(cr, 14.5, 5.5);
            cairo_stroke(cr);
        };
    case MenuIcon::Power:
        return [](cairo_t* cr) {
            pen(cr, kRed, 1.6);
            // Sweeps from -60 to 240 degrees, which leaves a 60-degree gap centred on the top for
            // the vertical bar.
            cairo_arc(cr, 8, 8.5, 5.5, -M_PI / 3, 4 * M_PI / 3);
            cairo_move_to(cr, 8, 1.5);
            cairo_line_to(cr, 8, 7.5);
            cairo_stroke(cr);
        };
    }
    return [](cairo_t*) {};
}

// Relies on Power being the last enumerator and on the values running from 0 without gaps. Add new
// icons before Power, or change this line with them.
constexpr std::size_t kMenuIconCount = static_cast<std::size_t>(MenuIcon::Power) + 1;

}  // namespace

const platform::RgbaImage& tray_image() {
    static const platform::RgbaImage image = render(limits::kTrayIconSize, [](cairo_t* cr) { prompt(cr, 1.0); });
    return image;
}

platform::RgbaImage icon_with_status_dot(bool running) {
    // A copy, so the dot never reaches the cached image.
    platform::RgbaImage image = tray_image();
    if (!running) return image;
    // These bounds enclose a disc of radius 5 centred on (25.5, 25.5) and are fixed for the
    // 32-pixel image. Pixel (21, 21) lies about 6.4 away and is skipped; (21, 25) lies about 4.5
    // away and is painted.
    for (int y = 21; y <= 30; ++y)
        for (int x = 21; x <= 30; ++x) {
            float dx = static_cast<float>(x) - 25.5f, dy = static_cast<float>(y) - 25.5f;
            if (std::sqrt(dx * dx + dy * dy) > 5.0f) continue;
            std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
            p[0] = 0x50, p[1] = 0xC8, p[2] = 0x78, p[3] = 0xFF;
        }
    return image;
}

const platform::RgbaImage& menu_icon(MenuIcon icon) {
    // The first call renders every icon, and C++ runs this initialiser once even when threads race
    // to it. Array positions equal enumerator values, so icon must be one of the declared
    // enumerators.
    static const std::array<platform::RgbaImage, kMenuIconCount> icons = [] {
        std::array<platform::RgbaImage, kMenuIconCount> all;
        for (std::size_t i = 0; i < kMenuIconCount; ++i)
            all[i] = render(limits::kMenuIconSize, draw_menu_icon(static_cast<MenuIcon>(i)));
        return all;
    }();
    return icons[static_cast<std::size_t>(icon)];
}

}  // namespace tarnlex::tray
