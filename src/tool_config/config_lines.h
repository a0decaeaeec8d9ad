#pragma once
// The line editing of the tools' TOML files that are edited as text (Kimi Code's and Grok's
// config.toml), so that every line we do not manage survives as written.
#include <string>
#include <string_view>
#include <vector>

namespace tarnlex::tool_config {

// Lines split at "\n", a "\r" before it dropped; no line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);
// The text for a basic (double-quoted) TOML string: backslash and quote escaped, and the line
// breaks and tab, so no value can end its line and start another.
std::string toml_escape(std::string_view text);

}  // namespace tarnlex::tool_config
