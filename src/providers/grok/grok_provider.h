#pragma once
// Grok ("grok"), installed by its vendor's script into ~/.grok/bin.
#include "providers/tool_provider.h"

namespace tarnlex::providers::grok {

class GrokProvider final : public ToolProvider {
public:
    GrokProvider();
};

}  // namespace tarnlex::providers::grok
