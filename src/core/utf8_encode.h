#pragma once
// Encoding one character as UTF-8 (the checks and decoding are in core/text.h).
#include <string>

namespace tarnlex::core {

// Appends one character (code point) to `out` as UTF-8.
void append_utf8(char32_t cp, std::string& out);

}  // namespace tarnlex::core
