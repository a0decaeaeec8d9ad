#pragma once
// Raw AES-256-GCM over OpenSSL 3 and the random bytes every format of ours draws: the one
// place that drives the cipher. Formats around it (sealed values, the sync envelope) add their
// own framing and messages.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace tarnlex::secrets {

using Bytes = std::vector<std::uint8_t>;

// n bytes from the kernel's random source (core/uuid.h), which needs no set-up before its first
// bytes; the error says why there were none.
Result<Bytes> random_bytes(std::size_t n);

// The ciphertext followed by the 16-byte tag, no associated data. key is 32 bytes, nonce 12.
// The error is the cipher's own text.
Result<Bytes> aes_gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> plaintext);
// The plaintext, or none when the tag does not verify (wrong key or damaged data; the two
// cannot be told apart). Nothing of an unauthenticated plaintext is left behind.
std::optional<std::string> aes_gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                        std::span<const std::uint8_t> sealed);

}  // namespace tarnlex::secrets
