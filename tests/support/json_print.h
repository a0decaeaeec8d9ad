#pragma once
// How GoogleTest shows a JSON value in a failed assertion. Without these it streams the value,
// which stamps the library's serialiser out in every test file that compares documents; these
// print the same compact text through core::dump_json (invalid UTF-8 shown as U+FFFD rather than
// thrown). Every test file sees them through the test binaries' precompiled header.
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>

namespace nlohmann {  // beside the JSON types, where GoogleTest's unqualified PrintTo finds them

void PrintTo(const json& value, std::ostream* os);
void PrintTo(const ordered_json& value, std::ostream* os);

}  // namespace nlohmann
