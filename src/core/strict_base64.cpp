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

Fallible<std::vector<std::uint8_t>> decode(std::string_view text) {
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

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::size_t quad_pad = last ? pad : 0;
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint8_t v = k < 4 - quad_pad ? kTable[static_cast<unsigned char>(text[i + k])] : 0;
            n = (n << 6) | v;
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (quad_pad == 2) {
            if (n & 0xFFFF) return std::unexpected(fmt::format("第 {} 个字符的未用低位不为零", i + 1));
            break;
        }
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (quad_pad == 1) {
            if (n & 0xFF) return std::unexpected(fmt::format("第 {} 个字符的未用低位不为零", i + 2));
            break;
        }
        out.push_back(static_cast<std::uint8_t>(n));
    }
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
