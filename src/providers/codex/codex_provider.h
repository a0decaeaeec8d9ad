#pragma once
// Codex ("codex", npm "@openai/codex").
#include "providers/tool_provider.h"

namespace tarnlex::providers::codex {

class CodexProvider final : public ToolProvider {
public:
    CodexProvider();
};

}  // namespace tarnlex::providers::codex
