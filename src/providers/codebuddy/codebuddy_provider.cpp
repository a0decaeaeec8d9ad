#include "providers/codebuddy/codebuddy_provider.h"

#include "providers/detection.h"

namespace tarnlex::providers::codebuddy {
namespace {

constexpr ModelRow kModels[] = {
    {"hy3", "混元 3（hy3）"},
    {"glm-5.2", "GLM-5.2"},
    {"glm-5.1", "GLM-5.1"},
    {"glm-5v-turbo", "GLM-5V Turbo（多模态）"},
    {"minimax-m3", "MiniMax M3"},
    {"minimax-m2.7", "MiniMax M2.7"},
    {"kimi-k3-1", "Kimi K3.1"},
    {"kimi-k2.7", "Kimi K2.7"},
    {"kimi-k2.6", "Kimi K2.6"},
    {"deepseek-v4-pro", "DeepSeek V4 Pro"},
    {"deepseek-v4-flash", "DeepSeek V4 Flash"},
};

const ProviderIdentity kIdentity{"codebuddy", "CodeBuddy", "codebuddy", "hy3", kClaudeMd,
                                 false, ProviderCapabilities{}, kModels, 0};

}  // namespace

CodeBuddyProvider::CodeBuddyProvider() : FixedIdentityProvider(kIdentity) {}

Result<std::optional<std::string>> CodeBuddyProvider::detect() const { return standard_detect("codebuddy"); }

std::string CodeBuddyProvider::install_hint() const { return npm_install_hint("@tencent-ai/codebuddy-code"); }

Result<SpawnConfig> CodeBuddyProvider::build_spawn_config(const SpawnOptions& opts) const {
    return claude_style_spawn_config("codebuddy", opts);
}

}  // namespace tarnlex::providers::codebuddy
