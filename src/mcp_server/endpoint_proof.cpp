/*
 * Makes random challenges, checks the form of received ones and answers them with a keyed digest,
 * so that two holders of the same key can compare proofs.
 */
#include "mcp_server/endpoint_proof.h"

#include <algorithm>

#include "secrets/aes_gcm.h"
#include "secrets/digest.h"

namespace tarnlex::mcp_server {
namespace {

constexpr char kDigits[] = "0123456789abcdef";
// Keeps the digest from meaning anything to another use of the same key.
constexpr std::string_view kLabel = "tarnlex endpoint proof\n";

std::string hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

}  // namespace

std::optional<std::string> new_challenge() {
    auto bytes = secrets::random_bytes(32);
    if (!bytes) return std::nullopt;
    // 32 bytes become 64 digits, within the 32 to 128 that is_challenge accepts.
    return hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::string endpoint_proof(std::string_view proof_key, std::string_view challenge) {
    // The digest covers the challenge's text, not the bytes it spells, so upper-case and
    // lower-case forms give different proofs.
    return hex(secrets::hmac_sha256(proof_key, std::string(kLabel) + std::string(challenge)));
}

bool is_challenge(std::string_view text) {
    return text.size() >= 32 && text.size() <= 128 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

}  // namespace tarnlex::mcp_server
