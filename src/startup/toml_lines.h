#pragma once
// Reading config.toml line by line, for edits that must keep every comment and the layout:
// which table a header line opens and which key an assignment line sets.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlex::startup {

// The dotted key path of a TOML key or table header text, quotes removed.
std::vector<std::string> toml_key_path(std::string_view text);
// The header path of a table line ("[a.b]" or "[[a.b]]"), none for other lines.
std::optional<std::vector<std::string>> toml_header_path(std::string_view line);
// The key path of a "key = value" line, none for other lines.
std::optional<std::vector<std::string>> toml_assignment_key(std::string_view line);
// Net count of open brackets and braces on a line, outside strings and comments, so a value
// spread over several lines is taken whole.
int toml_bracket_balance(std::string_view line);
// Where a comment starts on a line (a "#" outside strings, from `from` on), none without one.
std::optional<std::size_t> toml_comment_start(std::string_view line, std::size_t from = 0);
// The lines of a text, without their line feeds.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace tarnlex::startup
