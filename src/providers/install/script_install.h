#pragma once
// The Grok and Antigravity CLIs are installed by their vendors' scripts: fetched over https
// (through the configured proxy when the tool's switch is on), kept in a private file whose
// SHA-256 is logged, then run with bash, the proxy handed to it in its environment.
#include <string>

#include "core/error.h"
#include "providers/install/context.h"

namespace tarnlex::providers::install {

// The install_grok_cli and install_antigravity_cli bodies.
Result<std::string> install_grok_cli(const InstallContext& ctx);
Result<std::string> install_antigravity_cli(const InstallContext& ctx);

}  // namespace tarnlex::providers::install
