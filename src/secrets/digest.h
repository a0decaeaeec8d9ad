#pragma once
// Fingerprints of secrets: a token is compared by its digest, never kept or logged itself.
#include <string>
#include <string_view>

namespace tarnlex::secrets {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tarnlex::secrets
