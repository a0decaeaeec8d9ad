#pragma once
// Caller text enters a page script only as a JavaScript string literal made here.
#include <string>
#include <string_view>

namespace tarnlex::browser {

// 'text' with line feed, carriage return, single quote, backslash, U+2028 and U+2029 escaped;
// every other character is copied unchanged.
std::string js_string_literal(std::string_view text);

// A number in plain decimal notation, without exponent; a whole number without a fraction.
std::string js_number(double value);

}  // namespace tarnlex::browser
