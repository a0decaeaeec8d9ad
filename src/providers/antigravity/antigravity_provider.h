#pragma once
// Antigravity ("agy"), installed by its vendor's script under the user's data folder.
#include "providers/tool_provider.h"

namespace tarnlex::providers::antigravity {

class AntigravityProvider final : public ToolProvider {
public:
    AntigravityProvider();
};

// The vendor script's own copy: agy/bin/agy or Antigravity/bin/agy under $XDG_DATA_HOME
// (default ~/.local/share), the first that exists.
std::optional<std::filesystem::path> installed_executable();

}  // namespace tarnlex::providers::antigravity
