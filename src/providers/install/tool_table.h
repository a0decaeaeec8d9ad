#pragma once
// Which agent tools are npm packages: their npm package and the launcher npm puts on PATH.
// Tools outside this table (grok, antigravity, ...) cannot be installed with npm.
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::providers::install {

std::optional<std::string> executable_for_tool(std::string_view tool_id);
std::optional<std::string> npm_package_for_tool(std::string_view tool_id);

}  // namespace tarnlex::providers::install
