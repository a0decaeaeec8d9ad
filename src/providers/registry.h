#pragma once
// The registry of provider objects, keyed by provider id. Filled once at set-up, read-only
// afterwards, so commands read it from any thread without a lock.
#include <string>
#include <unordered_map>
#include <vector>

#include "providers/cli_provider.h"

namespace tarnlex::providers::registry {

class ProviderRegistry {
public:
    // Inserts under the provider's id; an earlier provider with that id is replaced.
    void register_provider(ProviderHandle provider);
    // Exact, case-sensitive lookup; none for an unknown id.
    ProviderHandle get_provider(const std::string& id) const;
    // All providers in the provider order (unlisted ids last, by id).
    std::vector<ProviderHandle> ordered_providers() const;
    std::size_t size() const { return providers_.size(); }

private:
    std::unordered_map<std::string, ProviderHandle> providers_;
};

// A registry holding the nine providers, registered in set-up order.
ProviderRegistry make_default_registry();

// A provider's detect with an error counted as not found.
std::optional<std::string> detect_quietly(const CliProvider& provider);
// The detection row of a provider with the given version answer.
ToolDetectionResult describe_provider(const CliProvider& provider, std::optional<std::string> version);
// Every provider's detect run at once, one thread each; one row per provider in the provider order.
std::vector<ToolDetectionResult> detect_all_parallel(const ProviderRegistry& registry);

}  // namespace tarnlex::providers::registry

namespace tarnlex::providers {
using registry::ProviderRegistry;
}
