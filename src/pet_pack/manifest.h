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
#include "core/record_json.h"

namespace tarnlex::pet_pack {

inline constexpr std::string_view kLogTarget = "tarnlex_lib::services::pet_pack";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view PET_IMAGE_EXTENSIONS[] = {"png", "jpg", "jpeg", "gif", "webp", "apng"};

struct PetPackSize {
    double w = 150, h = 190;
};
constexpr auto fields_of(const PetPackSize*) {
    return std::tuple{core::field("w", &PetPackSize::w), core::field("h", &PetPackSize::h)};
}
struct PetPackTheme {
    std::optional<std::string> primary, glow;
};
constexpr auto fields_of(const PetPackTheme*) {
    return std::tuple{core::field("primary", &PetPackTheme::primary).absent_omitted(),
                      core::field("glow", &PetPackTheme::glow).absent_omitted()};
}
struct PetPackStateImage {
    std::string image;
};
constexpr auto fields_of(const PetPackStateImage*) { return std::tuple{core::field("image", &PetPackStateImage::image)}; }
struct PetPackSpriteState {
    std::uint32_t row = 0, frames = 0, col = 0;
};
constexpr auto fields_of(const PetPackSpriteState*) {
    using R = PetPackSpriteState;
    return std::tuple{core::field("row", &R::row), core::field("frames", &R::frames), core::field("col", &R::col)};
}
struct PetPackSprite {
    std::string sheet;
    std::uint32_t frameW = 0, frameH = 0;
    double fps = 8;
    std::map<std::string, PetPackSpriteState> states;
    std::optional<PetPackSpriteState> walk;
};
constexpr auto fields_of(const PetPackSprite*) {
    using R = PetPackSprite;
    return std::tuple{core::field("sheet", &R::sheet),   core::field("frameW", &R::frameW),
                      core::field("frameH", &R::frameH), core::field("fps", &R::fps),
                      core::field("states", &R::states), core::field("walk", &R::walk).absent_omitted()};
}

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
// The stored form: members in this order, the optional ones and an empty `states` left out, as
// manifests have always been written.
constexpr auto fields_of(const PetPackManifest*) {
    using R = PetPackManifest;
    return std::tuple{core::field("schema", &R::schema),
                      core::field("id", &R::id),
                      core::field("name", &R::name),
                      core::field("kind", &R::kind),
                      core::field("desc", &R::desc),
                      core::field("size", &R::size),
                      core::field("persona", &R::persona),
                      core::field("theme", &R::theme).absent_omitted(),
                      core::field("thumbnail", &R::thumbnail).absent_omitted(),
                      core::field("author", &R::author),
                      core::field("version", &R::version),
                      core::field("base", &R::base).absent_omitted(),
                      core::field("states", &R::states).absent_omitted(),
                      core::field("sprite", &R::sprite).absent_omitted(),
                      core::field("live2d", &R::live2d).absent_omitted()};
}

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
// By the field list above.
nlohmann::ordered_json manifest_to_json(const PetPackManifest& manifest);
// `manifest.json` in folder, two-space indentation.
Result<void> write_manifest(const std::filesystem::path& folder, const PetPackManifest& manifest);

}  // namespace tarnlex::pet_pack
