// Paints the five preset backgrounds of the workbench as 2560 x 1440 baseline JPEGs into the
// folder named by its argument: <id>.jpg each. Integer arithmetic only, so every machine paints
// the same bytes and a preset's stored name (a hash of its bytes) stays the same across builds.
//
//   tarnlex_background_presets <output folder>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <stb/stb_image_write.h>

namespace {

constexpr int kWidth = 2560;
constexpr int kHeight = 1440;
constexpr int kQuality = 88;

struct Rgb {
    int r, g, b;
};

// A soft light: full strength at its centre, falling off as r² / (r² + d²).
struct Glow {
    int x, y, radius;
    Rgb colour;
    int strength;  // 0..256
};

struct Preset {
    const char* id;
    Rgb top, bottom;
    std::vector<Glow> glows;
    int stars;  // stars per million pixels
};

std::uint32_t mix(std::uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352dU;
    v ^= v >> 15;
    v *= 0x846ca68bU;
    v ^= v >> 16;
    return v;
}

std::uint8_t clamp(std::int64_t v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

std::vector<std::uint8_t> paint(const Preset& p) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            std::int64_t c[3] = {
                p.top.r + (p.bottom.r - p.top.r) * y / (kHeight - 1),
                p.top.g + (p.bottom.g - p.top.g) * y / (kHeight - 1),
                p.top.b + (p.bottom.b - p.top.b) * y / (kHeight - 1),
            };
            for (const auto& glow : p.glows) {
                const std::int64_t dx = x - glow.x, dy = y - glow.y;
                const std::int64_t r2 = std::int64_t{glow.radius} * glow.radius;
                const std::int64_t weight = r2 * glow.strength / (r2 + dx * dx + dy * dy);  // 0..strength
                c[0] += glow.colour.r * weight / 256;
                c[1] += glow.colour.g * weight / 256;
                c[2] += glow.colour.b * weight / 256;
            }
            const std::uint32_t h = mix(static_cast<std::uint32_t>(y * kWidth + x) * 2654435761U + 12345U);
            const int dither = static_cast<int>(h & 3) - 1;  // breaks the bands of a slow gradient
            const bool star = p.stars > 0 && (h >> 8) % 1000000 < static_cast<std::uint32_t>(p.stars);
            std::uint8_t* out = &pixels[(static_cast<std::size_t>(y) * kWidth + x) * 3];
            for (int i = 0; i < 3; ++i) out[i] = star ? clamp(c[i] + 150 + (h >> 28)) : clamp(c[i] + dither);
        }
    }
    return pixels;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const Preset presets[] = {
        {"deep-space-nebula", {6, 8, 24}, {14, 10, 34},
         {{820, 520, 420, {90, 40, 160}, 200}, {1800, 900, 520, {30, 90, 170}, 170}, {1350, 300, 260, {160, 60, 130}, 120}},
         180},
        {"violet-aurora", {24, 10, 48}, {8, 20, 40},
         {{640, 380, 600, {120, 60, 200}, 210}, {1900, 520, 480, {40, 180, 160}, 160}, {1280, 1300, 700, {70, 30, 120}, 140}},
         40},
        {"amber-ember", {40, 14, 8}, {12, 6, 6},
         {{1280, 1500, 900, {220, 110, 30}, 230}, {400, 1200, 420, {180, 60, 20}, 150}, {2200, 1100, 380, {200, 90, 40}, 140}},
         0},
        {"morning-haze", {196, 214, 230}, {236, 232, 222},
         {{1900, 260, 700, {40, 30, 10}, 150}, {500, 1200, 800, {-30, -10, 10}, 120}},
         0},
        {"warm-dawn", {120, 136, 190}, {246, 196, 150},
         {{1280, 1440, 900, {90, 50, 10}, 200}, {2100, 400, 500, {40, 20, 30}, 110}},
         0},
    };
    for (const auto& preset : presets) {
        const auto pixels = paint(preset);
        const std::string path = std::string(argv[1]) + "/" + preset.id + ".jpg";
        if (!stbi_write_jpg(path.c_str(), kWidth, kHeight, 3, pixels.data(), kQuality)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
