#pragma once
// CodeBuddy ("codebuddy", npm "@tencent-ai/codebuddy-code").
#include "providers/tool_provider.h"

namespace tarnlex::providers::codebuddy {

class CodeBuddyProvider final : public ToolProvider {
public:
    CodeBuddyProvider();
};

}  // namespace tarnlex::providers::codebuddy
