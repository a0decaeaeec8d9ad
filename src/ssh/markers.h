#pragma once
// The one reader of remote marker scripts' output: scripts print "__KEY__=value" style lines,
// often after a begin marker that keeps text of start-up files out of the parse.
#include <optional>
#include <string_view>
#include <vector>

namespace tarnlex::ssh {

// The output's lines after the first begin marker (the whole output when the marker is absent
// or empty), split at "\n", each without a trailing "\r".
std::vector<std::string_view> marker_lines(std::string_view output, std::string_view begin_marker = {});

// The rest of line after prefix, or none when line does not start with it.
std::optional<std::string_view> after_marker(std::string_view line, std::string_view prefix);

}  // namespace tarnlex::ssh
