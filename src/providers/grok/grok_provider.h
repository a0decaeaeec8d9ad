#pragma once
// Grok ("grok"), installed by its vendor's script into ~/.grok/bin.
#include "providers/tool_provider.h"

namespace tarnlex::providers::grok {

class GrokProvider final : public ToolProvider {
public:
    GrokProvider();
};

// The vendor script's copy: ~/.grok/bin/grok (always under HOME, never GROK_HOME).
std::optional<std::filesystem::path> installed_executable();

}  // namespace tarnlex::providers::grok
