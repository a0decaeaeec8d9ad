#pragma once
// OpenCode ("opencode", npm "opencode-ai").
#include "providers/fixed_provider.h"

namespace tarnlex::providers::opencode {

class OpenCodeProvider final : public FixedIdentityProvider {
public:
    OpenCodeProvider();
    Result<std::optional<std::string>> detect() const override;
    std::string install_hint() const override;
    Result<SpawnConfig> build_spawn_config(const SpawnOptions& opts) const override;
};

}  // namespace tarnlex::providers::opencode
