#pragma once
// Gemini CLI ("gemini", npm "@google/gemini-cli"); retired for consumers on 2026-06-18.
#include <chrono>

#include "providers/fixed_provider.h"

namespace tarnlex::providers::gemini {

class GeminiProvider final : public FixedIdentityProvider {
public:
    GeminiProvider();
    Result<std::optional<std::string>> detect() const override;
    std::string install_hint() const override;
    Result<SpawnConfig> build_spawn_config(const SpawnOptions& opts) const override;
};

// The spawn rule for a given local date (the provider passes today's).
Result<SpawnConfig> spawn_config_on(const SpawnOptions& opts, std::chrono::year_month_day today);

}  // namespace tarnlex::providers::gemini
