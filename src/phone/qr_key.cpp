// Compiled alone: the only file that sees the build's pairing key.
#include "phone/context.h"

#include "secrets/aes_gcm.h"

#ifndef TARNLEX_PAIRING_QR_KEY
#define TARNLEX_PAIRING_QR_KEY ""
#endif

namespace tarnlex::phone {

Fallible<std::vector<std::uint8_t>> system_random(std::size_t n) { return core::as_message(secrets::random_bytes(n)); }

// Yields a whole key or none: a wrong length or a single character that is not a hex digit gives
// nothing, never a partly filled key.
std::optional<QrKey> parse_qr_key(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    QrKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "aF" gives 10 * 16 + 15 = 175.
        key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return key;
}

// Text that does not parse is treated as no key, and qr_payload takes that as an empty optional.
std::optional<QrKey> built_in_qr_key() { return parse_qr_key(TARNLEX_PAIRING_QR_KEY); }

}  // namespace tarnlex::phone

#undef TARNLEX_PAIRING_QR_KEY
