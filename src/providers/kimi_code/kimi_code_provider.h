#pragma once
// Kimi Code ("kimi", npm "@moonshot-ai/kimi-code"); its own installer puts it in <kimi home>/bin.
#include "providers/fixed_provider.h"

namespace tarnlex::providers::kimi_code {

class KimiCodeProvider final : public FixedIdentityProvider {
public:
    KimiCodeProvider();
    Result<std::optional<std::string>> detect() const override;
    std::string install_hint() const override;
    Result<SpawnConfig> build_spawn_config(const SpawnOptions& opts) const override;
};

// KIMI_CODE_HOME (trimmed) when set and not blank, else ~/.kimi-code.
Result<std::filesystem::path> kimi_home();
// <kimi home>/bin/kimi when that file exists, else "kimi".
std::string resolve_executable();

}  // namespace tarnlex::providers::kimi_code
