#pragma once
// The desktop pet's packs under `pet-packs`: manifests, import, export and delete, the loaded form,
// the `pet.` settings and the pet's memory table.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// This header: the manifest record, its strict JSON reading and its writing, the id rule and the
// pictures' extensions and media types.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarnlex::pet_pack {

inline constexpr std::string_view kLogTarget = "tarnlex_lib::services::pet_pack";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view PET_IMAGE_EXTENSIONS[] = {"png", "jpg", "jpeg", "gif", "webp", "apng"};

struct PetPackSize {
    double w = 150, h = 190;
};
struct PetPackTheme {
    std::optional<std::string> primary, glow;
};
struct PetPackStateImage {
    std::string image;
};
struct PetPackSpriteState {
    std::uint32_t row = 0, frames = 0, col = 0;
};
struct PetPackSprite {
    std::string sheet;
    std::uint32_t frameW = 0, frameH = 0;
    double fps = 8;
    std::map<std::string, PetPackSpriteState> states;
    std::optional<PetPackSpriteState> walk;
};

struct PetPackManifest {
    std::uint32_t schema = 1;
    std::string id;
    std::string name;
    std::string kind = "image";
    std::string desc;
    PetPackSize size;
    std::string persona;
    std::optional<PetPackTheme> theme;
    std::optional<std::string> thumbnail;
    std::string author;
    std::string version;
    std::optional<std::string> base;
    std::map<std::string, PetPackStateImage> states;
    std::optional<PetPackSprite> sprite;
    std::optional<nlohmann::json> live2d;
};

// 1 to 80 ASCII letters, digits, "-" or "_".
bool is_valid_pack_id(std::string_view id);
// The file name's last extension with ASCII letters lower-cased; empty without one or when the
// name is not UTF-8.
std::string lower_extension(const std::filesystem::path& path);
bool is_image_extension(std::string_view lower_ext);
// "image/png" and the like by the lower-cased extension.
std::string_view media_type(std::string_view lower_ext);

// The manifest from its JSON text: one value and white space only, a repeated key refused, null
// only for the optional members. The error is the reader's message.
Result<PetPackManifest> parse_manifest(std::string_view text);
// The same from a parsed value (the `manifest` member of a pack file).
Result<PetPackManifest> manifest_from_json(const nlohmann::json& value);
// Members in their fixed order, optional ones left out when absent, empty `states` left out.
nlohmann::ordered_json manifest_to_json(const PetPackManifest& manifest);
// `manifest.json` in folder, two-space indentation.
Result<void> write_manifest(const std::filesystem::path& folder, const PetPackManifest& manifest);

}  // namespace tarnlex::pet_pack
