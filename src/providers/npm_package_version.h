#pragma once
// The version of an npm-installed tool read from its package, without starting Node: some tools
// (Gemini CLI) take seconds to print "--version", longer than detection waits.
#include <filesystem>
#include <optional>
#include <string>

namespace tarnlex::providers {

// When executable resolves (through its links) to a bin script that its package's package.json
// declares, that package's "version" (a version token); otherwise none.
std::optional<std::string> npm_package_version(const std::filesystem::path& executable);

}  // namespace tarnlex::providers
