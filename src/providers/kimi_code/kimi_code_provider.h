#pragma once
// Kimi Code ("kimi", npm "@moonshot-ai/kimi-code"); its own installer puts it in <kimi home>/bin.
#include "providers/tool_provider.h"

namespace tarnlex::providers::kimi_code {

class KimiCodeProvider final : public ToolProvider {
public:
    KimiCodeProvider();
};

// Where the tool is started from: the one resolver of detection (PATH, npm's global bin,
// <workspace::kimi_home>/bin/kimi), else "kimi".
std::string resolve_executable();

}  // namespace tarnlex::providers::kimi_code
