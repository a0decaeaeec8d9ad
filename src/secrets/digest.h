#pragma once
// Fingerprints of secrets: a token is compared by its digest, never kept or logged itself; and
// the keyed digest that signs a message with a shared secret.
#include <string>
#include <string_view>

namespace tarnlex::secrets {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// HMAC-SHA256 of message under key (any length, empty included): the 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view message);

// Whether a secret a peer gave is the one expected: equal lengths are compared over their whole
// length without an early exit; unequal lengths differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tarnlex::secrets
