/*
 * Reads the version out of a script text, orders two versions and hashes bytes, which together let
 * a caller tell how a script on disk relates to the embedded one. The functions share constants
 * but no changing state, so they can be called in any order. Unreadable version text ends as an
 * empty result or as zeros, not as an error.
 */
#include "statusline/script.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <vector>

#include "core/text.h"
#include "statusline/embedded_texts.h"

namespace tarnlex::statusline {
namespace {

// The opening quote belongs to the marker, so the version starts right behind it. The match is
// exact: other spacing or single quotes are not found.
constexpr std::string_view kVersionMarker = "const STATUSLINE_VERSION = \"";

// No earlier release of this script has been shipped yet; each release adds its digest here.
constexpr std::array<std::string_view, 0> kKnownReleaseDigests = {};

// The whole trimmed piece must be digits that fit 32 bits: "3-beta", "-1", an empty piece and
// 4294967296 all give 0.
std::uint32_t version_piece(std::string_view piece) {
    auto t = core::trim(piece);
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || ptr != t.data() + t.size()) return 0;
    return value;
}

std::array<std::uint32_t, 3> version_pieces(std::string_view version) {
    std::array<std::uint32_t, 3> out{0, 0, 0};
    std::size_t start = 0;
    for (std::size_t i = 0; i < out.size() && start <= version.size(); ++i) {
        auto dot = version.find('.', start);
        auto piece = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        out[i] = version_piece(piece);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

}  // namespace

std::string_view embedded_script() { return embedded::cc_quota_statusline_js; }

std::string embedded_version() { return version_in_text(embedded_script()).value_or(""); }

std::optional<std::string> version_in_text(std::string_view text) {
    auto at = text.find(kVersionMarker);
    if (at == std::string_view::npos) return std::nullopt;
    auto start = at + kVersionMarker.size();
    auto end = text.find('"', start);
    if (end == std::string_view::npos || end == start) return std::nullopt;
    return std::string(text.substr(start, end - start));
}

int compare_versions(std::string_view a, std::string_view b) {
    auto x = version_pieces(a);
    auto y = version_pieces(b);
    if (x < y) return -1;
    if (y < x) return 1;
    return 0;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(len * 2);
    // Two digits per byte keep leading zeros: byte 10 becomes "0a".
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

bool is_known_release_digest(std::string_view digest) {
    return std::find(kKnownReleaseDigests.begin(), kKnownReleaseDigests.end(), digest) != kKnownReleaseDigests.end();
}

}  // namespace tarnlex::statusline
