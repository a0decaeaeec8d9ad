#pragma once
// The agent CLIs from npm, installed once into the build folder (build/npm-tools) and reused by
// later runs and by every test binary that needs them.
#include <filesystem>
#include <string>
#include <vector>

#include "core/child_process.h"

namespace tarnlex::testing {

// The install prefix; binaries are in <prefix>/bin.
std::filesystem::path npm_tools_dir();

struct NpmTools {
    bool ok = false;
    std::string skip_reason;  // npm cannot reach its registry
    std::string failure;
};
// Installs @anthropic-ai/claude-code, @openai/codex and @google/gemini-cli unless installed.
NpmTools ensure_npm_tools();

// Installs packages into build/<folder> (binaries in bin/, modules in lib/node_modules/) unless an
// earlier run did.
std::filesystem::path npm_prefix_dir(const std::string& folder);
NpmTools ensure_npm_packages(const std::string& folder, const std::vector<std::string>& packages);

// Installs exactly what a committed lock pins (<fixtures>/<lock_folder>/package.json and
// package-lock.json, by `npm ci`) into build/<folder>/node_modules, unless an earlier run
// installed that same lock.
std::filesystem::path npm_locked_dir(const std::string& folder);
NpmTools ensure_npm_locked(const std::string& folder, const std::filesystem::path& lock_folder);

// The official SDKs the proxy tests drive the proxies with (@anthropic-ai/sdk, openai), from
// tests/fixtures/proxies/sdks; their modules are in npm_locked_dir("npm-proxy-sdks")/node_modules.
NpmTools ensure_proxy_sdks();

// A command running npm with the build folder's cache.
core::Command npm_command(std::vector<std::string> args);

}  // namespace tarnlex::testing
