#pragma once
// Every size, cost and time figure of the sync area.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::sync::limits {

// The envelope's key derivation (Argon2id v19). Part of the file format: a reader must use the
// same figures to open existing files.
inline constexpr std::uint32_t kArgonMemoryKiB = 19456;
inline constexpr std::uint32_t kArgonPasses = 2;
inline constexpr std::uint32_t kArgonLanes = 1;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kNonceBytes = 12;
// The derivation refuses shorter salts.
inline constexpr std::size_t kMinSaltBytes = 8;

// One WebDAV request, connect to last byte: a stalled server must not hold a push forever.
inline constexpr std::chrono::milliseconds kWebDavTimeout{60'000};

}  // namespace tarnlex::sync::limits
