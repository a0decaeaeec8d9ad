/*
 * Collects the models from Codex's cache file and the model and effort set in its configuration
 * into one catalog. The two sources are read one after the other and fail separately: without a
 * usable configuration the models are still returned, and the reverse holds too. Only an
 * unresolved Codex home leaves everything empty.
 */
#include "providers/codex/effort_catalog.h"

#include <toml++/toml.h>

#include "codex_config/document.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/text.h"
#include "workspace/tool_paths.h"

namespace tarnlex::providers::codex {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A missing file, broken JSON or a `models` that is not an array gives an empty list. A malformed
// entry costs only itself.
std::vector<CodexModelEfforts> cached_models(const std::filesystem::path& home) {
    std::vector<CodexModelEfforts> out;
    auto text = core::read_file(home / "models_cache.json");
    if (!text) return out;
    const json doc = core::parse_json(*text);
    if (!doc.is_object() || !doc.contains("models") || !doc["models"].is_array()) return out;
    for (const auto& m : doc["models"]) {
        // The slug is the one required field; the rest fall back to empty, none or visible.
        if (!m.is_object() || !m.contains("slug") || !m["slug"].is_string()) continue;
        CodexModelEfforts e;
        e.slug = m["slug"].get<std::string>();
        if (auto levels = m.find("supported_reasoning_levels"); levels != m.end() && levels->is_array())
            for (const auto& level : *levels)
                if (level.is_object() && level.contains("effort") && level["effort"].is_string())
                    e.supported.push_back(level["effort"].get<std::string>());
        if (auto d = m.find("default_reasoning_level"); d != m.end() && d->is_string()) e.default_effort = d->get<std::string>();
        auto visibility = m.find("visibility");
        // Only the exact string "hide" hides a model; an absent or different value leaves it
        // visible.
        e.hidden = visibility != m.end() && visibility->is_string() && visibility->get<std::string>() == "hide";
        out.push_back(std::move(e));
    }
    return out;
}

// A TOML string that is not blank, trimmed; none for anything else.
std::optional<std::string> config_string(const toml::node_view<const toml::node>& node) {
    auto value = node.value<std::string>();
    if (!value || !node.is_string()) return std::nullopt;
    std::string trimmed = core::trim_unicode(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace

ordered_json to_json(const CodexEffortCatalog& c) { return core::record_json(c); }

CodexEffortCatalog effort_catalog() {
    CodexEffortCatalog out;
    auto home = workspace::codex_home();
    if (!home) return out;
    out.models = cached_models(*home);
    // Missing, unreadable or not TOML: nothing configured.
    auto document = codex_config::read_local_config();
    if (!document || !*document) return out;
    // `root` and the profile view point into `document`, which must stay alive until both picks
    // are done.
    const toml::table& root = **document;
    std::optional<toml::node_view<const toml::node>> profile;
    // The profile counts only if its name is a non-blank string and a table of that name exists
    // under `profiles`; otherwise the top level alone is used.
    if (auto name = config_string(toml::node_view<const toml::node>(root)["profile"]))
        if (const auto* profiles = root["profiles"].as_table())
            if (const auto* chosen = (*profiles)[*name].as_table()) profile = toml::node_view<const toml::node>(chosen);
    // Decided key by key: a profile that sets only `model` still takes `model_reasoning_effort`
    // from the top level. A blank profile value falls through as well.
    auto pick = [&](const char* key) -> std::optional<std::string> {
        if (profile)
            if (auto v = config_string((*profile)[key])) return v;
        return config_string(toml::node_view<const toml::node>(root)[key]);
    };
    out.configured_effort = pick("model_reasoning_effort");
    out.configured_model = pick("model");
    return out;
}

core::RecordType record_type(const CodexEffortCatalog*) { return core::record_type_of<CodexEffortCatalog>("CodexEffortCatalog"); }

}  // namespace tarnlex::providers::codex
