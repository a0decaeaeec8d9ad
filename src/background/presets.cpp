/*
 * Writes one of the built-in pictures to the backgrounds folder under a name made from its id and
 * a hash of its bytes. Applying a preset finds it by id, removes files left from other bytes of
 * the same preset, then writes the current picture. The pictures are constant data in the program,
 * and the table only refers to them.
 */
#include "background/presets.h"

#include <fmt/format.h>

#include "background/background.h"
#include "background/embedded_pictures.h"
#include "core/files.h"
#include "core/say.h"

namespace tarnlex::background {

namespace {
namespace pictures = embedded;

const BackgroundPreset kPresets[] = {
    {"deep-space-nebula", pictures::deep_space_nebula_jpg},
    {"violet-aurora", pictures::violet_aurora_jpg},
    {"amber-ember", pictures::amber_ember_jpg},
    {"morning-haze", pictures::morning_haze_jpg},
    {"warm-dawn", pictures::warm_dawn_jpg},
};
}  // namespace

std::span<const BackgroundPreset> background_presets() { return kPresets; }

std::uint32_t folded_fnv1a(std::span<const unsigned char> bytes) {
    // The 64-bit start value and, below, the prime of FNV-1a. XOR before multiplying is what makes
    // it the 1a form, and the product wraps modulo 2^64 as the hash expects.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char b : bytes) {
        hash ^= b;
        hash *= 0x100000001b3ULL;
    }
    // With no bytes the start value is folded: cbf29ce4 XOR 84222325 gives 4fd0bfc1.
    return static_cast<std::uint32_t>(hash >> 32) ^ static_cast<std::uint32_t>(hash);
}

std::string preset_file_name(std::string_view id, std::span<const unsigned char> image) {
    return fmt::format("preset_{}-{:08x}.jpg", id, folded_fnv1a(image));
}

Fallible<std::string> apply_background_preset(const std::filesystem::path& data_dir, std::string_view id) {
    const BackgroundPreset* preset = nullptr;
    for (const auto& p : kPresets)
        if (p.id == id) preset = &p;
    if (!preset) return std::unexpected(core::say("background.unknown_preset", "未知的预设背景: {id}", {id}));
    const auto folder = TRY(backgrounds_dir(data_dir));
    const std::string name = preset_file_name(preset->id, preset->image);
    // The closing dash ends the id, and none of the five ids plus a dash begins another, so only
    // this preset's files match.
    const std::string prefix = fmt::format("preset_{}-", preset->id);
    for (const auto& file : list_backgrounds(folder)) {
        const std::string other = file.filename().string();
        if (other.starts_with(prefix) && other != name) {
            std::error_code ec;
            std::filesystem::remove(file, ec);
        }
    }
    const auto target = folder / name;
    const std::string_view bytes(reinterpret_cast<const char*>(preset->image.data()), preset->image.size());
    // Written even when the file is already there. The name has no "bg_" stamp, so its place in
    // the listing comes from the file's time.
    if (auto written = core::write_file_atomic_with_mode(target, bytes, 0644); !written)
        return std::unexpected(core::say("background.preset_unwritten", "写入预设背景失败: {reason}", {written.error()}));
    return target.string();
}

}  // namespace tarnlex::background
