#pragma once
// Sizes an installed pet pack may not pass, and the pack id's length.
#include <cstddef>
#include <cstdint>

namespace tarnlex::pet_pack::limits {

// One picture: a sprite sheet of a few hundred frames fits.
inline constexpr std::uintmax_t kMaxAssetBytes = 12ull * 1024 * 1024;
// All pictures of a pack: every list sends each pack's pictures to the page as data URLs.
inline constexpr std::uintmax_t kMaxPackBytes = 20ull * 1024 * 1024;
inline constexpr std::size_t kMaxAssets = 64;
// A pack file larger than this cannot pass the size rules (20 MiB of pictures is under 27 MiB as
// Base64), so it is refused before it is read or parsed.
inline constexpr std::uintmax_t kMaxPackFileBytes = 64ull * 1024 * 1024;
// A pack id is a folder name; short enough for any file system.
inline constexpr std::size_t kMaxIdLength = 80;

}  // namespace tarnlex::pet_pack::limits
