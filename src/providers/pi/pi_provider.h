#pragma once
// Pi ("pi", npm "@earendil-works/pi-coding-agent").
#include "providers/fixed_provider.h"

namespace tarnlex::providers::pi {

class PiProvider final : public FixedIdentityProvider {
public:
    PiProvider();
    Result<std::optional<std::string>> detect() const override;
    std::string install_hint() const override;
    Result<SpawnConfig> build_spawn_config(const SpawnOptions& opts) const override;
};

}  // namespace tarnlex::providers::pi
