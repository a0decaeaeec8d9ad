#pragma once
// The five preset backgrounds compiled into the executable, and writing one into the folder under
// a name that follows its bytes, so a changed picture replaces the old file of that preset.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::background {

struct BackgroundPreset {
    std::string_view id;
    std::span<const unsigned char> image;  // a baseline JPEG, 2560 x 1440
};

// In lookup order: deep-space-nebula, violet-aurora, amber-ember, morning-haze, warm-dawn.
std::span<const BackgroundPreset> background_presets();

// 64-bit FNV-1a folded to 32 bits as high XOR low.
std::uint32_t folded_fnv1a(std::span<const unsigned char> bytes);
// "preset_<id>-<8 hex digits>.jpg".
std::string preset_file_name(std::string_view id, std::span<const unsigned char> image);

// Writes the preset into the backgrounds folder, removing that preset's files of other names.
Fallible<std::string> apply_background_preset(const std::filesystem::path& data_dir, std::string_view id);

}  // namespace tarnlex::background
