/*
 * Decides whether the provider a session was recorded with can be used now, and names one to use
 * instead. The session's rollout file gives the recorded name, the local Codex config gives the
 * configured names and the default, and usable() judges both the recorded name and the default.
 * Lookup and config failures are absorbed: they count as no recorded provider and as nothing
 * configured.
 */
#include "providers/codex/resume_precheck.h"

#include <nlohmann/json.hpp>
#include <set>
#include <toml++/toml.h>

#include "codex_config/document.h"
#include "core/record_type_of.h"
#include "core/text.h"
#include "providers/codex/rollout_files.h"

namespace tarnlex::providers::codex {
namespace {

struct ConfiguredProviders {
    std::set<std::string> names;
    std::optional<std::string> default_provider;
};

ConfiguredProviders read_config() {
    ConfiguredProviders out;
    // Missing, unreadable or not TOML: nothing configured.
    auto document = codex_config::read_local_config();
    if (!document || !*document) return out;
    const toml::table& config = **document;
    // Only the keys matter: a provider counts as configured by having an entry, whatever that
    // entry holds.
    if (const auto* providers = config["model_providers"].as_table())
        for (const auto& [key, value] : *providers) out.names.emplace(key.str());
    if (auto name = config["model_provider"].value<std::string>()) {
        std::string trimmed = core::trim(*name);
        if (!trimmed.empty()) out.default_provider = std::move(trimmed);
    }
    return out;
}

// No name, or a blank one, passes because there is nothing to resolve. The three fixed names match
// in any case, so "OpenAI" passes without a config entry.
bool usable(const std::optional<std::string>& name, const ConfiguredProviders& config) {
    if (!name) return true;
    const std::string trimmed = core::trim(*name);
    if (trimmed.empty()) return true;
    const std::string lower = core::ascii_lower(trimmed);
    if (lower == "openai" || lower == "ollama" || lower == "lmstudio") return true;
    // Configured names are compared with their case kept: "Proxy" does not match an entry "proxy".
    return config.names.contains(trimmed);
}

}  // namespace

constexpr auto fields_of(const CodexResumePrecheck*) {
    using R = CodexResumePrecheck;
    return std::tuple{core::field("session_provider", &R::session_provider), core::field("resolvable", &R::resolvable),
                      core::field("fallback_provider", &R::fallback_provider)};
}
void to_json(nlohmann::ordered_json& j, const CodexResumePrecheck& v) { j = core::record_json(v); }
core::RecordType record_type(const CodexResumePrecheck*) { return core::record_type_of<CodexResumePrecheck>("CodexResumePrecheck"); }

CodexResumePrecheck resume_precheck(const std::string& session_ref) {
    std::optional<std::string> session_provider;
    if (auto file = find_rollout_file(session_ref); file && *file)
        if (auto meta = try_session_meta(**file)) session_provider = meta->model_provider;
    const ConfiguredProviders config = read_config();
    CodexResumePrecheck out;
    out.session_provider = session_provider;
    out.resolvable = usable(session_provider, config);
    // A default that names an unconfigured provider is not offered; "openai" takes its place.
    out.fallback_provider =
        config.default_provider && usable(config.default_provider, config) ? *config.default_provider : "openai";
    return out;
}

}  // namespace tarnlex::providers::codex
