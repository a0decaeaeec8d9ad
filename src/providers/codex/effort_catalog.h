#pragma once
// The models Codex knows, from its own `models_cache.json`, with the reasoning efforts each
// supports, plus the model and effort `config.toml` configures (its active profile first).
// Read-only; missing or malformed files only empty what they feed.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/record_json.h"

namespace tarnlex::providers::codex {

struct CodexModelEfforts {
    std::string slug;
    std::vector<std::string> supported;
    std::optional<std::string> default_effort;
    bool hidden = false;
};
constexpr auto fields_of(const CodexModelEfforts*) {
    using R = CodexModelEfforts;
    return std::tuple{core::field("slug", &R::slug), core::field("supported", &R::supported),
                      core::field("default_effort", &R::default_effort), core::field("hidden", &R::hidden)};
}

struct CodexEffortCatalog {
    std::vector<CodexModelEfforts> models;
    std::optional<std::string> configured_effort;
    std::optional<std::string> configured_model;
};
constexpr auto fields_of(const CodexEffortCatalog*) {
    using R = CodexEffortCatalog;
    return std::tuple{core::field("models", &R::models), core::field("configured_effort", &R::configured_effort),
                      core::field("configured_model", &R::configured_model)};
}
nlohmann::ordered_json to_json(const CodexEffortCatalog& catalog);

CodexEffortCatalog effort_catalog();

}  // namespace tarnlex::providers::codex
