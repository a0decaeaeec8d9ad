#pragma once
// Paths printed in terminal output, as the user clicks them: quotes, brackets and trailing
// punctuation peeled off, a ":12:5" or "(12,5)" position cut, file:// URLs and "~" read, and
// relative text taken below the terminal's folder. Only paths that exist are answered.
#include <optional>
#include <string>

namespace tarnlex::files {

std::optional<std::string> resolve_terminal_path(const std::string& raw, const std::optional<std::string>& base_dir);

std::optional<std::string> resolve_terminal_path_in(const std::string& candidate, const std::optional<std::string>& base_dir);
std::string strip_position_suffix(const std::string& text);
std::optional<std::string> file_url_to_path(const std::string& text);
// The peeling of quotes, brackets and punctuation, repeated until nothing changes.
std::string clean_terminal_text(const std::string& raw);

}  // namespace tarnlex::files
