/*
 * Builds a provider's spawn configuration by id, and tells from marker names in a project folder
 * which tools it was set up for. The two functions are independent: the second reads kMarkers and
 * the file system, not the registry.
 */
#include "providers/spawn_commands.h"
#include "core/agent_tools.h"
#include "core/say.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace tarnlex::providers {
namespace {

struct Markers {
    std::string_view provider_id;
    // The backing arrays live as long as kMarkers because the table is brace-initialised in place.
    std::initializer_list<std::string_view> names;
};

const Markers kMarkers[] = {
    {core::kClaudeCode, {".claude", "CLAUDE.md", ".claude.json"}},
    {core::kCodex, {".codex", "AGENTS.md"}},
    {core::kGemini, {".gemini", "GEMINI.md"}},
    {core::kOpenCode, {".opencode", "OPENCODE.md"}},
};

}  // namespace

Result<SpawnConfig> get_spawn_config(const ProviderRegistry& registry, const std::string& provider_id,
                                       const SpawnOptions& opts) {
    auto provider = registry.get_provider(provider_id);
    if (!provider) return std::unexpected(AppError::custom(core::say("providers.unknown_provider", "未知的 Provider: {id}", {provider_id})));
    return provider->build_spawn_config(opts);
}

std::vector<std::string> detect_project_providers(const std::string& project_path) {
    std::vector<std::string> found;
    std::error_code ec;
    if (project_path.empty() || !fs::is_directory(project_path, ec)) return found;
    const fs::path root(project_path);
    for (const auto& m : kMarkers) {
        for (auto name : m.names) {
            // A file and a folder count alike, and an error while checking counts as absent. One
            // hit is enough, so the break keeps a provider from being listed twice.
            if (fs::exists(root / name, ec)) {
                found.emplace_back(m.provider_id);
                break;
            }
        }
    }
    return found;
}

}  // namespace tarnlex::providers
