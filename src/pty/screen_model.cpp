/*
 * Flattens a snapshot into one byte buffer, using shifts so the layout is the same whatever the
 * host's byte order.
 */
#include "pty/screen_model.h"

namespace tarnlex::pty {

std::vector<std::uint8_t> snapshot_body(const PtySnapshot& s) {
    std::vector<std::uint8_t> body;
    // 12 is the header: 2 + 2 + 8 bytes.
    body.reserve(s.data.size() + 12);
    body.push_back(static_cast<std::uint8_t>(s.cols & 0xff));
    body.push_back(static_cast<std::uint8_t>(s.cols >> 8));
    body.push_back(static_cast<std::uint8_t>(s.rows & 0xff));
    body.push_back(static_cast<std::uint8_t>(s.rows >> 8));
    // Eight bytes, lowest first: offset 0x0102 gives 02, 01, then six zeros.
    for (int shift = 0; shift < 64; shift += 8) body.push_back(static_cast<std::uint8_t>(s.offset >> shift));
    body.insert(body.end(), s.data.begin(), s.data.end());
    return body;
}

}  // namespace tarnlex::pty
