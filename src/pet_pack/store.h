#pragma once
// The installed packs under `pet-packs`: the pack rules, loading a pack with its pictures as data
// URLs, and the four store operations behind the pack commands. Errors are AppError; the commands
// answer their display text.
// The loaded form of a pack, {"manifest": …, "assets": {file name: data URL}}, is written straight
// as compact JSON text in LoadedPack's form: a list carries up to 20 MiB of pictures per pack,
// which a JSON document would copy twice and escape byte by byte.
#include <filesystem>
#include <map>
#include <string>

#include "core/error.h"
#include "core/record_json.h"
#include "pet_pack/manifest.h"

namespace tarnlex::pet_pack {

// A pack as the pet window draws it: its manifest and its pictures as data URLs by file name.
struct LoadedPack {
    PetPackManifest manifest;
    std::map<std::string, std::string> assets;
};
constexpr auto fields_of(const LoadedPack*) {
    return std::tuple{core::field("manifest", &LoadedPack::manifest), core::field("assets", &LoadedPack::assets)};
}

// `pet-packs` under the application data folder; creates nothing.
std::filesystem::path packs_dir(const std::filesystem::path& data_dir);
// The pack rules on a freshly written pack folder; deletes files that are not pictures.
Result<void> validate_pack(const std::filesystem::path& folder);
// The loaded form of the pack in folder (every picture of the folder, named or not).
Result<std::string> load_pack(const std::filesystem::path& folder);

// The loaded forms of every pack that loads, as a JSON array, by name in byte order; a pack that
// does not load is logged and left out.
Result<std::string> list_packs(const std::filesystem::path& data_dir);
// A folder with a manifest, a pack file (.aipet or .json) or one picture, installed under a new
// id; the loaded form of the new pack. Any failure after the pack's folder was made removes it.
Result<std::string> import_pack(const std::filesystem::path& data_dir, const std::string& src_path);
Result<void> export_pack(const std::filesystem::path& data_dir, const std::string& id, const std::string& dest_path);
// True when a pack folder was removed.
Result<bool> delete_pack(const std::filesystem::path& data_dir, const std::string& id);

}  // namespace tarnlex::pet_pack
