#include "ssh/markers.h"

namespace tarnlex::ssh {

std::vector<std::string_view> marker_lines(std::string_view output, std::string_view begin_marker) {
    if (!begin_marker.empty()) {
        if (auto at = output.find(begin_marker); at != std::string_view::npos)
            output.remove_prefix(at + begin_marker.size());
    }
    std::vector<std::string_view> lines;
    while (!output.empty()) {
        auto nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        output.remove_prefix(nl + 1);
    }
    return lines;
}

std::optional<std::string_view> after_marker(std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix)) return std::nullopt;
    return line.substr(prefix.size());
}

}  // namespace tarnlex::ssh
