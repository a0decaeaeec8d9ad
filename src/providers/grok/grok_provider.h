#pragma once
// Grok ("grok"), installed by its vendor's script into ~/.grok/bin.
#include "providers/fixed_provider.h"

namespace tarnlex::providers::grok {

class GrokProvider final : public FixedIdentityProvider {
public:
    GrokProvider();
    Result<std::optional<std::string>> detect() const override;
    std::string install_hint() const override;
    Result<SpawnConfig> build_spawn_config(const SpawnOptions& opts) const override;
};

// The vendor script's copy: ~/.grok/bin/grok (always under HOME, never GROK_HOME).
std::optional<std::filesystem::path> installed_executable();

}  // namespace tarnlex::providers::grok
