#pragma once
// Small text helpers shared by every area.
#include <string>
#include <string_view>

namespace tarnlex::utils {

// The text without leading and trailing spaces, tabs and line ends.
inline std::string trim(std::string_view s) {
    constexpr std::string_view kBlank = " \t\r\n";
    auto b = s.find_first_not_of(kBlank);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(kBlank) - b + 1));
}

}  // namespace tarnlex::utils
