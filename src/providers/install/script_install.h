#pragma once
// The Grok and Antigravity CLIs are installed by their vendors' scripts: fetched over https
// (through the configured proxy when the tool's switch is on), kept in a private file whose
// SHA-256 is logged, then run with bash, the proxy handed to it in its environment.
#include <string>

#include "core/child_env.h"
#include "core/error.h"
#include "database/settings.h"
#include "providers/install/context.h"

namespace tarnlex::providers::install {

// The install_grok_cli and install_antigravity_cli bodies.
Fallible<std::string> install_grok_cli(const InstallContext& ctx);
Fallible<std::string> install_antigravity_cli(const InstallContext& ctx);

// The proxy variables a child gets for the configured proxy (credentials percent-encoded
// inside the variable, never on a command line).
core::EnvMap script_proxy_env(const database::SettingPairs& settings);

}  // namespace tarnlex::providers::install
