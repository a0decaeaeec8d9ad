#pragma once
// CodeBuddy ("codebuddy", npm "@tencent-ai/codebuddy-code").
#include "providers/fixed_provider.h"

namespace tarnlex::providers::codebuddy {

class CodeBuddyProvider final : public FixedIdentityProvider {
public:
    CodeBuddyProvider();
    Result<std::optional<std::string>> detect() const override;
    std::string install_hint() const override;
    Result<SpawnConfig> build_spawn_config(const SpawnOptions& opts) const override;
};

}  // namespace tarnlex::providers::codebuddy
