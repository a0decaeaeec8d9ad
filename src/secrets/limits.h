#pragma once
// Every size and time figure of the secrets area.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::secrets::limits {

// AES-256 takes a 32-byte key; the key file holds exactly these raw bytes.
inline constexpr std::size_t kMasterKeyBytes = 32;
// The GCM nonce size OpenSSL and every peer use by default.
inline constexpr std::size_t kNonceBytes = 12;
// The full-length GCM tag; shorter tags weaken forgery resistance.
inline constexpr std::size_t kTagBytes = 16;
// GCM's counter space ends near 2^36 bytes; larger plaintexts are refused up front.
inline constexpr std::uint64_t kMaxPlaintextBytes = std::uint64_t{1} << 36;
// OpenSSL's update calls take an int length, so large inputs go through in slices of this size.
inline constexpr std::size_t kCipherSliceBytes = std::size_t{1} << 30;
// A key file is read in pieces of this size and only its length counted past the key.
inline constexpr std::size_t kKeyFileReadChunk = 4096;

// A writer waits this long for another instance's vault write before giving up.
inline constexpr std::chrono::milliseconds kVaultLockWait{25'000};
// Between two attempts on a busy vault lock; short enough to feel instant, long enough not to spin.
inline constexpr std::chrono::milliseconds kVaultLockRetry{120};

}  // namespace tarnlex::secrets::limits
