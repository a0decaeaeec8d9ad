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

// A numbered instance keeps OpenCode's data in a folder of its own, which OpenCode finds through
// XDG_DATA_HOME. Only OpenCode's own spawns get it: any other XDG program started from a terminal
// (a second Tarnlex included) must keep the user's data folder.
void set_instance_data_home(std::filesystem::path dir);

}  // namespace tarnlex::providers::opencode
