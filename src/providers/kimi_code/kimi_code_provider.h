#pragma once
// Kimi Code ("kimi", npm "@moonshot-ai/kimi-code"); its own installer puts it in <kimi home>/bin.
#include "providers/tool_provider.h"

namespace tarnlex::providers::kimi_code {

class KimiCodeProvider final : public ToolProvider {
public:
    KimiCodeProvider();
};

// <workspace::kimi_home>/bin/kimi when that file exists, else "kimi".
std::string resolve_executable();

}  // namespace tarnlex::providers::kimi_code
