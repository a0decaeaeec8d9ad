/*
 * Holds provider objects under their ids and works out which of their tools are installed.
 * make_default_registry fills a ProviderRegistry; its hash map has no useful order, so
 * ordered_providers imposes one from core::kAgentTools. detect_all_parallel takes that ordered
 * list, runs detect_quietly for the providers side by side, waits for all the answers, and then
 * turns each into a row with describe_provider.
 */
#include "providers/registry.h"

#include <algorithm>
#include <thread>

#include "core/agent_tools.h"
#include "providers/antigravity/antigravity_provider.h"
#include "providers/claude_code/claude_code_provider.h"
#include "providers/codebuddy/codebuddy_provider.h"
#include "providers/codex/codex_provider.h"
#include "providers/gemini/gemini_provider.h"
#include "providers/grok/grok_provider.h"
#include "providers/kimi_code/kimi_code_provider.h"
#include "providers/opencode/opencode_provider.h"
#include "providers/pi/pi_provider.h"

namespace tarnlex::providers::registry {
namespace {

// An id absent from the table makes find_if return the end, so its key is the table's size,
// greater than the key of a listed id.
std::size_t order_key(const std::string& id) {
    auto it = std::find_if(core::kAgentTools.begin(), core::kAgentTools.end(), [&](const auto* tool) { return tool->id == id; });
    return static_cast<std::size_t>(it - core::kAgentTools.begin());
}

}  // namespace

void ProviderRegistry::register_provider(ProviderHandle provider) {
    // The id is taken before the handle is moved into the map. The handle must not be null, as it
    // is dereferenced here.
    auto id = provider->id();
    providers_[std::move(id)] = std::move(provider);
}

ProviderHandle ProviderRegistry::get_provider(const std::string& id) const {
    auto it = providers_.find(id);
    return it == providers_.end() ? nullptr : it->second;
}

std::vector<ProviderHandle> ProviderRegistry::ordered_providers() const {
    std::vector<std::pair<std::string, ProviderHandle>> all(providers_.begin(), providers_.end());
    // Ids are unique in the map, so comparing them on equal keys gives a total order that does not
    // depend on hash iteration. Two unlisted ids "b" and "a" share the table-size key and come out
    // as "a", "b".
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        auto ka = order_key(a.first), kb = order_key(b.first);
        return ka != kb ? ka < kb : a.first < b.first;
    });
    std::vector<ProviderHandle> out;
    out.reserve(all.size());
    for (auto& [id, p] : all) out.push_back(std::move(p));
    return out;
}

ProviderRegistry make_default_registry() {
    ProviderRegistry reg;
    reg.register_provider(std::make_shared<claude_code::ClaudeCodeProvider>());
    reg.register_provider(std::make_shared<codex::CodexProvider>());
    reg.register_provider(std::make_shared<gemini::GeminiProvider>());
    reg.register_provider(std::make_shared<grok::GrokProvider>());
    reg.register_provider(std::make_shared<kimi_code::KimiCodeProvider>());
    reg.register_provider(std::make_shared<codebuddy::CodeBuddyProvider>());
    reg.register_provider(std::make_shared<pi::PiProvider>());
    reg.register_provider(std::make_shared<antigravity::AntigravityProvider>());
    reg.register_provider(std::make_shared<opencode::OpenCodeProvider>());
    return reg;
}

std::optional<std::string> detect_quietly(const CliProvider& provider) {
    auto answer = provider.detect();
    // Two kinds of none are merged here: an error from detect, and a successful detect that found
    // nothing.
    return answer ? *answer : std::nullopt;
}

ToolDetectionResult describe_provider(const CliProvider& provider, std::optional<std::string> version) {
    ToolDetectionResult row;
    row.id = provider.id();
    row.display_name = provider.display_name();
    row.executable = provider.executable();
    row.is_installed = version.has_value();
    row.version = std::move(version);
    row.install_hint = provider.install_hint();
    row.capabilities = provider.capabilities();
    row.models = provider.list_models();
    row.default_model = provider.default_model();
    row.project_config_filename = provider.project_config_filename();
    row.spawn_modes = provider.supported_spawn_modes();
    return row;
}

std::vector<ToolDetectionResult> detect_all_parallel(const ProviderRegistry& registry) {
    auto providers = registry.ordered_providers();
    // One slot per provider, sized up front: the threads write to different elements and the
    // vector never reallocates, so no lock is needed. It is declared outside the block so that it
    // outlives the threads.
    std::vector<std::optional<std::string>> answers(providers.size());
    {
        std::vector<std::jthread> threads;
        threads.reserve(providers.size());
        for (std::size_t i = 0; i < providers.size(); ++i) {
            try {
                // The index is captured by value because the loop changes it while threads run.
                // The rest is captured by reference and stays valid until the jthread destructors
                // join.
                threads.emplace_back([&, i] { answers[i] = detect_quietly(*providers[i]); });
            } catch (const std::system_error&) {
                // No thread to spare: detect this one on the calling thread instead.
                answers[i] = detect_quietly(*providers[i]);
            }
        }
    }  // every thread is joined here, before any row is built
    std::vector<ToolDetectionResult> rows;
    rows.reserve(providers.size());
    for (std::size_t i = 0; i < providers.size(); ++i) rows.push_back(describe_provider(*providers[i], answers[i]));
    return rows;
}

}  // namespace tarnlex::providers::registry
