#pragma once
// minisign keys and signatures, checked as minisign checks them: the key id, Ed25519 over the
// BLAKE2b-512 hash of the data ("ED") or over the data itself ("Ed"), and the global signature
// over the signature and its trusted comment.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::updater::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The public-key text: an optional "untrusted comment:" line, then the base64 key line.
Fallible<PublicKey> parse_public_key(std::string_view text);
// The signature text: untrusted comment, signature, trusted comment, global signature.
Fallible<Signature> parse_signature(std::string_view text);

// Hashes the data of a prehashed signature in pieces.
class Blake2b512 {
public:
    Blake2b512();
    void update(std::span<const std::uint8_t> bytes);
    std::array<std::uint8_t, 64> finish();

private:
    alignas(64) std::array<std::uint8_t, 384> state_{};
};

// Checks the signature over what it signs: the BLAKE2b-512 hash for a prehashed one, the data
// for a legacy one (pass whichever applies).
Fallible<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> signed_bytes);

}  // namespace tarnlex::updater::minisign
