#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding) with a decoder that accepts exactly one
// spelling per byte string: padding required, unused low bits zero, no white space.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnlex::core::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
// The same appended to out, without a copy of the encoded text (pictures of many MiB).
void encode_append(std::span<const std::uint8_t> bytes, std::string& out);
// The bytes, or a short description of the first fault (its offset and kind).
Fallible<std::vector<std::uint8_t>> decode(std::string_view text);
// The number of bytes text decodes to, or the fault decode() names; nothing is decoded.
Fallible<std::size_t> decoded_size(std::string_view text);
// Decodes text that decoded_size() accepted, handing the bytes to `put` a piece of at most 48 KiB
// at a time (a file of many MiB is never whole in memory); stops when `put` answers false.
void decode_pieces(std::string_view text, const std::function<bool(std::string_view)>& put);
// The URL-safe alphabet ("-", "_") without padding, as JWT segments and bearer tokens use it.
std::string encode_url(std::span<const std::uint8_t> bytes);
// Its decoder: "=", "+", "/",
// any other character outside the alphabet and non-zero unused bits are refused.
Fallible<std::vector<std::uint8_t>> decode_url(std::string_view text);

}  // namespace tarnlex::core::base64
