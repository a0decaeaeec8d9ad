#pragma once
// Claude Code ("claude", npm "@anthropic-ai/claude-code").
#include "providers/fixed_provider.h"

namespace tarnlex::providers::claude_code {

class ClaudeCodeProvider final : public FixedIdentityProvider {
public:
    ClaudeCodeProvider();
    Result<std::optional<std::string>> detect() const override;
    std::string install_hint() const override;
    Result<SpawnConfig> build_spawn_config(const SpawnOptions& opts) const override;
};

}  // namespace tarnlex::providers::claude_code
