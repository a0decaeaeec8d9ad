#include "providers/codex/codex_provider.h"

#include "providers/detection.h"

namespace tarnlex::providers::codex {
namespace {

constexpr ModelRow kModels[] = {
    {"gpt-6-astra", "GPT-6 Astra"},     {"gpt-6-sol", "GPT-6 Sol"},
    {"gpt-6-luna", "GPT-6 Luna"},       {"gpt-5.6-sol", "GPT-5.6 Sol"},
    {"gpt-5.6-terra", "GPT-5.6 Terra"}, {"gpt-5.6-luna", "GPT-5.6 Luna"},
    {"gpt-5.5", "GPT-5.5"},             {"gpt-5.5-pro", "GPT-5.5 Pro"},
    {"gpt-5.4", "GPT-5.4"},             {"gpt-5.3-codex", "GPT-5.3 Codex"},
    {"gpt-4.1", "GPT-4.1"},             {"codex-mini-latest", "Codex Mini"},
};

const ProviderIdentity kIdentity{"codex", "Codex", "codex", "gpt-5.6-terra", kAgentsMd,
                                 true, ProviderCapabilities{}, kModels, 4};

}  // namespace

CodexProvider::CodexProvider() : FixedIdentityProvider(kIdentity) {}

Result<std::optional<std::string>> CodexProvider::detect() const { return standard_detect("codex"); }

std::string CodexProvider::install_hint() const { return npm_install_hint("@openai/codex"); }

Result<SpawnConfig> CodexProvider::build_spawn_config(const SpawnOptions& opts) const {
    SpawnConfig cfg{"codex", {}, env_with_term(opts), opts.project_path};
    if (non_empty(opts.model)) {
        cfg.args.push_back("--model");
        cfg.args.push_back(*opts.model);
    }
    // Codex resumes its most recent session; the id itself is not passed.
    if (non_empty(opts.resume_session_id)) cfg.args.push_back("--last");
    return cfg;
}

}  // namespace tarnlex::providers::codex
