/*
 * Fills buffers from getrandom and formats sixteen such bytes as a UUID; a failed read goes back
 * to the caller as an error.
 */
#include "core/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace tarnlex::core {

Result<void> os_random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(AppError::io_errno(errno));
        }
        // getrandom may deliver fewer bytes than asked, so the next call continues after those
        // already written.
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::string> new_uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    if (auto filled = os_random_bytes(bytes); !filled) return std::unexpected(filled.error());
    // The high half of byte 6 becomes the version: 0xAB turns into 0x4B, so the third group begins
    // with 4.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace tarnlex::core
