#pragma once
// Captured output bytes to text: UTF-8 when valid, else GBK (a byte-order mark picks its own
// encoding); malformed sequences become U+FFFD, so the result is always valid UTF-8.
#include <string>
#include <string_view>

namespace tarnlex::git {

std::string decode_output(std::string_view bytes);

}  // namespace tarnlex::git
