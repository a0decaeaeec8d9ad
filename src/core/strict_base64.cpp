/*
 * Turns bytes into base64 text and back, refusing on the way back any text the encoder would not
 * have written. Decoding takes two passes: decoded_size() checks the whole text and gives the byte
 * count, then decode_checked() translates without looking for errors, so it may only follow such a
 * check. decode() runs both passes, while decode_pieces() leaves the first to its caller. The
 * URL-safe pair swaps two characters and the padding around the standard code. The look-up tables
 * are constants built at compile time.
 */
#include "core/strict_base64.h"

#include <algorithm>

#include <array>
#include <cstring>
#include <fmt/format.h>

#include "core/say.h"

namespace tarnlex::core::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Inverts kAlphabet: a character's byte indexes its 6-bit value, so 'Q' gives 16. '=' is not in
// the alphabet and gives kInvalid, which is why padding is handled before any look-up.
constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    t.fill(kInvalid);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

// Every 12-bit group as its two characters.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
    std::array<std::array<char, 2>, 4096> t{};
    // The high six bits choose the first character: 0x414 gives 16 and 20, "QU".
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    return t;
}
constexpr auto kPairs = make_pairs();

std::string describe(char c) {
    auto u = static_cast<unsigned char>(c);
    // Visible ASCII is quoted; blanks, controls and bytes from 0x7F up are shown in hex, so a
    // space reads 0x20.
    if (u >= 0x21 && u < 0x7F) return fmt::format("'{}'", c);
    return fmt::format("0x{:02X}", u);
}

}  // namespace

// bytes must not point into out, whose buffer may move when it grows.
void encode_append(std::span<const std::uint8_t> bytes, std::string& out) {
    const std::size_t start = out.size();
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    const std::size_t length = (bytes.size() + 2) / 3 * 4;
    // Growing to at least twice the capacity keeps many small appends to one string from copying
    // it each time.
    if (out.capacity() < start + length) out.reserve(std::max(start + length, out.capacity() * 2));
    // Every added character is written below: no zero-fill first.
    out.resize_and_overwrite(start + length, [](char*, std::size_t n) { return n; });
    char* o = out.data() + start;
    const std::uint8_t* in = bytes.data();
    std::size_t i = 0;
    // Two characters per look-up: a list of pet packs encodes tens of MiB of pictures at a time.
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        // "ABC" is 0x414243: its halves 0x414 and 0x243 give "QU" and "JD".
        const std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        std::memcpy(o, kPairs[n >> 12].data(), 2);
        std::memcpy(o + 2, kPairs[n & 0xFFF].data(), 2);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return;
    // One or two bytes are left. They sit at the top of the 24 bits with zeros below, which is the
    // form decoded_size() insists on: 0x41 alone becomes 0x410000 and "QQ==".
    const std::uint32_t n = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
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

// Finds faults in a fixed order: characters, length, padding count, then unused bits. Empty text
// passes and gives 0.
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
            return std::unexpected(core::say("core.base64_char", "第 {index} 个字符 {char} 不是 base64 字符", {std::to_string(i), describe(c)}));
        // Padding may only end the text, so "QQ==QQ==" is refused at index 4.
        if (pad > 0) return std::unexpected(core::say("core.base64_after_padding", "第 {index} 个字符位于填充 '=' 之后", {std::to_string(i)}));
    }
    if (text.size() % 4 != 0)
        return std::unexpected(core::say("core.base64_length", "长度 {length} 不是 4 的倍数（缺少 '=' 填充或被截断）", {std::to_string(text.size())}));
    // A group needs two characters to hold one byte, so "A===" fails here although its length is
    // right.
    if (pad > 2) return std::unexpected(core::say("core.base64_padding", "填充 '=' 过多（{count} 个）", {std::to_string(pad)}));
    if (pad == 0) return text.size() / 4 * 3;
    // Only the last group holds padding, and with it bits that must be zero.
    const std::size_t i = text.size() - 4;
    const auto* t = reinterpret_cast<const unsigned char*>(text.data()) + i;
    // t[2] is read only when it is not '=', whose kInvalid entry would set bits in n.
    const std::uint32_t n = (kTable[t[0]] << 18) | (kTable[t[1]] << 12) | (pad == 1 ? kTable[t[2]] << 6 : 0);
    // With two '=' just the top 8 bits carry data. "QQ==" gives 0x410000 and passes; "QR==" gives
    // 0x411000, would decode to the same byte, and is refused.
    if (pad == 2 && (n & 0xFFFF)) return std::unexpected(core::say("core.base64_low_bits", "第 {index} 个字符的未用低位不为零", {std::to_string(i + 1)}));
    if (pad == 1 && (n & 0xFF)) return std::unexpected(core::say("core.base64_low_bits", "第 {index} 个字符的未用低位不为零", {std::to_string(i + 2)}));
    return text.size() / 4 * 3 - pad;
}

namespace {

// Decodes checked text (whole groups, the last one possibly padded) into out, which has room.
void decode_checked(std::string_view text, std::uint8_t* o) {
    // At most two '=' are expected here, as decoded_size() ensures.
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    const std::size_t quads = text.size() / 4;
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    // Every character is known to be in the alphabet: whole groups need no more checks.
    const std::size_t whole = pad > 0 ? quads - 1 : quads;
    for (std::size_t q = 0; q < whole; ++q, t += 4, o += 3) {
        const std::uint32_t n = (kTable[t[0]] << 18) | (kTable[t[1]] << 12) | (kTable[t[2]] << 6) | kTable[t[3]];
        o[0] = static_cast<std::uint8_t>(n >> 16);
        o[1] = static_cast<std::uint8_t>(n >> 8);
        o[2] = static_cast<std::uint8_t>(n);
    }
    if (pad == 0) return;
    // The padded group yields one byte for "==" and two for "=". Writing a third would run past
    // the end of a buffer sized by decoded_size().
    const std::uint32_t n = (kTable[t[0]] << 18) | (kTable[t[1]] << 12) | (pad == 1 ? kTable[t[2]] << 6 : 0);
    o[0] = static_cast<std::uint8_t>(n >> 16);
    if (pad == 1) o[1] = static_cast<std::uint8_t>(n >> 8);
}

}  // namespace

void decode_pieces(std::string_view text, const std::function<bool(std::string_view)>& put) {
    // A multiple of 4, so no group is split between pieces and padding can only turn up in the
    // last one.
    constexpr std::size_t kPieceText = 64 * 1024;
    std::array<std::uint8_t, kPieceText / 4 * 3> piece;
    for (std::size_t at = 0; at < text.size(); at += kPieceText) {
        const std::string_view part = text.substr(at, kPieceText);
        std::size_t n = part.size() / 4 * 3;
        // Takes the padding off the last piece: "QQ==" has its first '=' at 2, so 3 - (4 - 2) = 1
        // byte. Checked text comes in fours, so part.size() - 4 cannot go below zero.
        if (at + part.size() == text.size()) n -= part.size() - std::min(part.find('=', part.size() - 4), part.size());
        decode_checked(part, piece.data());
        // The next round overwrites the buffer, so put must copy what it wants to keep.
        if (!put(std::string_view(reinterpret_cast<const char*>(piece.data()), n))) return;
    }
}

Fallible<std::vector<std::uint8_t>> decode(std::string_view text) {
    std::vector<std::uint8_t> out(TRY(decoded_size(text)));
    decode_checked(text, out.data());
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
        // Refused before the translation, since decode() would accept these three as standard
        // characters.
        if (c == '=' || c == '+' || c == '/')
            return std::unexpected(fmt::format("offset {}: {} is not in the URL-safe alphabet", i, describe(c)));
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    // A lone last character carries 6 bits, too few for a byte.
    if (standard.size() % 4 == 1) return std::unexpected(fmt::format("length {} cannot be base64", text.size()));
    // Restores the padding decode() requires: lengths 2 and 3 past a multiple of 4 get two and one
    // '='. The outer % 4 keeps a full last group from getting four.
    standard.append((4 - standard.size() % 4) % 4, '=');
    return decode(standard);
}

}  // namespace tarnlex::core::base64
