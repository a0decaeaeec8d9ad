#pragma once
// Codex ("codex", npm "@openai/codex").
#include "providers/fixed_provider.h"

namespace tarnlex::providers::codex {

class CodexProvider final : public FixedIdentityProvider {
public:
    CodexProvider();
    Result<std::optional<std::string>> detect() const override;
    std::string install_hint() const override;
    Result<SpawnConfig> build_spawn_config(const SpawnOptions& opts) const override;
};

}  // namespace tarnlex::providers::codex
