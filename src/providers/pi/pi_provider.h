#pragma once
// Pi ("pi", npm "@earendil-works/pi-coding-agent").
#include "providers/tool_provider.h"

namespace tarnlex::providers::pi {

class PiProvider final : public ToolProvider {
public:
    PiProvider();
};

}  // namespace tarnlex::providers::pi
