#pragma once
// The bodies of get_spawn_config and detect_project_providers.
#include <string>
#include <vector>

#include "providers/registry.h"

namespace tarnlex::providers {

// The provider's spawn configuration, "未知的 Provider: {id}" for an unknown id, or the
// provider's refusal as its display text.
Result<SpawnConfig> get_spawn_config(const ProviderRegistry& registry, const std::string& provider_id,
                                       const SpawnOptions& opts);

// Which of claude-code, codex, gemini and opencode a project folder was set up for, by marker names.
std::vector<std::string> detect_project_providers(const std::string& project_path);

}  // namespace tarnlex::providers
