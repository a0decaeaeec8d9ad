#pragma once
// Trimming by the Unicode White_Space property, for texts pasted by users.
#include <string>
#include <string_view>

namespace tarnlex::core {

// The text without leading and trailing Unicode white space (ASCII blanks, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string trim_unicode(std::string_view s);

}  // namespace tarnlex::core
