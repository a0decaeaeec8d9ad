#pragma once
// Gemini CLI ("gemini", npm "@google/gemini-cli"); retired for consumers on 2026-06-18.
#include <chrono>

#include "providers/tool_provider.h"

namespace tarnlex::providers::gemini {

class GeminiProvider final : public ToolProvider {
public:
    GeminiProvider();
};

// The spawn rule for a given local date (the provider passes today's).
Result<SpawnConfig> spawn_config_on(const SpawnOptions& opts, std::chrono::year_month_day today);

}  // namespace tarnlex::providers::gemini
