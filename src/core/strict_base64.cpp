#include "core/strict_base64.h"

#include <algorithm>

#include <array>
#include <fmt/format.h>

namespace tarnlex::core::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    t.fill(kInvalid);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

// The 24 bits of one quad of checked text, its last `pad` characters ("=") counting as zero.
std::uint32_t quad_value(std::string_view quad, std::size_t pad) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) n = (n << 6) | (k < 4 - pad ? kTable[static_cast<unsigned char>(quad[k])] : 0);
    return n;
}

std::string describe(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x21 && u < 0x7F) return fmt::format("'{}'", c);
    return fmt::format("0x{:02X}", u);
}

}  // namespace

void encode_append(std::span<const std::uint8_t> bytes, std::string& out) {
    const std::size_t start = out.size();
    const std::size_t length = (bytes.size() + 2) / 3 * 4;
    if (out.capacity() < start + length) out.reserve(std::max(start + length, out.capacity() * 2));
    // Every added character is written below: no zero-fill first.
    out.resize_and_overwrite(start + length, [](char*, std::size_t n) { return n; });
    char* o = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        o[0] = kAlphabet[(n >> 18) & 63];
        o[1] = kAlphabet[(n >> 12) & 63];
        o[2] = kAlphabet[(n >> 6) & 63];
        o[3] = kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return;
    const std::uint32_t n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    o[0] = kAlphabet[(n >> 18) & 63];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    o[3] = '=';
}

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    encode_append(bytes, out);
    return out;
}

Fallible<std::size_t> decoded_size(std::string_view text) {
    // Every character is checked before the length, so a stray blank is named as such.
    std::size_t pad = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '=') {
            ++pad;
            continue;
        }
        if (kTable[static_cast<unsigned char>(c)] == kInvalid)
            return std::unexpected(fmt::format("第 {} 个字符 {} 不是 base64 字符", i, describe(c)));
        if (pad > 0) return std::unexpected(fmt::format("第 {} 个字符位于填充 '=' 之后", i));
    }
    if (text.size() % 4 != 0)
        return std::unexpected(fmt::format("长度 {} 不是 4 的倍数（缺少 '=' 填充或被截断）", text.size()));
    if (pad > 2) return std::unexpected(fmt::format("填充 '=' 过多（{} 个）", pad));
    if (text.empty()) return 0;
    // Only the last quad holds padding, and with it bits that must be zero.
    const std::size_t last = text.size() - 4;
    const std::uint32_t n = quad_value(text.substr(last), pad);
    if (pad == 2 && (n & 0xFFFF)) return std::unexpected(fmt::format("第 {} 个字符的未用低位不为零", last + 1));
    if (pad == 1 && (n & 0xFF)) return std::unexpected(fmt::format("第 {} 个字符的未用低位不为零", last + 2));
    return text.size() / 4 * 3 - pad;
}

void decode_pieces(std::string_view text, const std::function<bool(std::string_view)>& put) {
    constexpr std::size_t kQuadsPerPiece = 16 * 1024;
    std::array<char, kQuadsPerPiece * 3> piece;
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t quads = std::min(kQuadsPerPiece, (text.size() - at) / 4);
        std::size_t n = 0;
        for (std::size_t q = 0; q < quads; ++q, at += 4) {
            const bool last = at + 4 == text.size();
            const std::uint32_t v = quad_value(text.substr(at, 4), last ? pad : 0);
            piece[n++] = static_cast<char>(v >> 16);
            if (!last || pad < 2) piece[n++] = static_cast<char>(v >> 8);
            if (!last || pad < 1) piece[n++] = static_cast<char>(v);
        }
        if (!put(std::string_view(piece.data(), n))) return;
    }
}

Fallible<std::vector<std::uint8_t>> decode(std::string_view text) {
    const std::size_t size = TRY(decoded_size(text));
    std::vector<std::uint8_t> out;
    out.reserve(size);
    decode_pieces(text, [&out](std::string_view bytes) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return true;
    });
    return out;
}

std::string encode_url(std::span<const std::uint8_t> bytes) {
    std::string out = encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

Fallible<std::vector<std::uint8_t>> decode_url(std::string_view text) {
    std::string standard(text);
    for (std::size_t i = 0; i < standard.size(); ++i) {
        char& c = standard[i];
        if (c == '=' || c == '+' || c == '/')
            return std::unexpected(fmt::format("offset {}: {} is not in the URL-safe alphabet", i, describe(c)));
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    if (standard.size() % 4 == 1) return std::unexpected(fmt::format("length {} cannot be base64", text.size()));
    standard.append((4 - standard.size() % 4) % 4, '=');
    return decode(standard);
}

}  // namespace tarnlex::core::base64
