#pragma once
// Installing a pack file (.aipet or .json): {"manifest": …, "assets": {file name: data URL}} into
// a fresh pack folder.
#include <filesystem>
#include <string>

#include "core/error.h"

namespace tarnlex::pet_pack {

// Writes the pictures and the manifest (with id) of the pack file src into folder; any error
// leaves files behind for the caller, which removes the folder.
Result<void> fill_from_pack_file(const std::filesystem::path& src, const std::filesystem::path& folder, const std::string& id);

}  // namespace tarnlex::pet_pack
