#pragma once
// Claude Code ("claude", npm "@anthropic-ai/claude-code").
#include "providers/tool_provider.h"

namespace tarnlex::providers::claude_code {

class ClaudeCodeProvider final : public ToolProvider {
public:
    ClaudeCodeProvider();
};

}  // namespace tarnlex::providers::claude_code
