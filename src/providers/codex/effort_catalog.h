#pragma once
// The models Codex knows, from its own `models_cache.json`, with the reasoning efforts each
// supports, plus the model and effort `config.toml` configures (its active profile first).
// Read-only; missing or malformed files only empty what they feed.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarnlex::providers::codex {

struct CodexModelEfforts {
    std::string slug;
    std::vector<std::string> supported;
    std::optional<std::string> default_effort;
    bool hidden = false;
};

struct CodexEffortCatalog {
    std::vector<CodexModelEfforts> models;
    std::optional<std::string> configured_effort;
    std::optional<std::string> configured_model;
};
nlohmann::ordered_json to_json(const CodexEffortCatalog& catalog);

CodexEffortCatalog effort_catalog();

}  // namespace tarnlex::providers::codex
