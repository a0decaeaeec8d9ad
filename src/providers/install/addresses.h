#pragma once
// Where installations fetch from: the npm registry and the vendors' install scripts.
// Each is a setting with a fixed default, so a test or a user can point it elsewhere.
#include <string>
#include <string_view>

#include "database/settings.h"

namespace tarnlex::providers::install {

inline constexpr std::string_view kNpmRegistryKey = "install.npmRegistry";
inline constexpr std::string_view kGrokScriptKey = "install.grokScriptUrl";
inline constexpr std::string_view kAntigravityScriptKey = "install.antigravityScriptUrl";

// npm's own public registry: reachable from every network npm itself works on.
inline constexpr std::string_view kDefaultNpmRegistry = "https://registry.npmjs.org";
inline constexpr std::string_view kDefaultGrokScript = "https://x.ai/cli/install.sh";
inline constexpr std::string_view kDefaultAntigravityScript = "https://antigravity.google/cli/install.sh";

struct InstallAddresses {
    std::string npm_registry;
    std::string grok_script;
    std::string antigravity_script;
};

// The settings' values, the default where a setting is missing or blank.
InstallAddresses read_install_addresses(const database::SettingPairs& settings);

}  // namespace tarnlex::providers::install
