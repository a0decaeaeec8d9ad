#include "providers/pi/pi_provider.h"

#include "providers/detection.h"

namespace tarnlex::providers::pi {
namespace {

constexpr ModelRow kModels[] = {
    {"anthropic/claude-sonnet-5", "Claude Sonnet 5"},
    {"anthropic/claude-opus-5", "Claude Opus 5"},
    {"openai/gpt-6-astra", "GPT-6 Astra"},
    {"google/gemini-3.8-flash", "Gemini 3.8 Flash"},
    {"deepseek/deepseek-flash", "DeepSeek V4.1 Flash"},
    {"kimi-coding/k3", "Kimi K3"},
    {"xai/grok-4.6", "Grok 4.6"},
};

const ProviderIdentity kIdentity{"pi", "Pi", "pi", "anthropic/claude-sonnet-5", kAgentsMd,
                                 false, ProviderCapabilities{}, kModels, 0};

}  // namespace

PiProvider::PiProvider() : FixedIdentityProvider(kIdentity) {}

Result<std::optional<std::string>> PiProvider::detect() const { return standard_detect("pi"); }

std::string PiProvider::install_hint() const { return npm_install_hint("@earendil-works/pi-coding-agent"); }

Result<SpawnConfig> PiProvider::build_spawn_config(const SpawnOptions& opts) const {
    SpawnConfig cfg{"pi", {}, opts.env_overrides, opts.project_path};
    switch (opts.mode) {
        case SpawnMode::New:
            if (opts.resume_session_id) {
                cfg.args.push_back("--session-id");
                cfg.args.push_back(*opts.resume_session_id);
            }
            break;
        case SpawnMode::Resume:
            if (opts.resume_session_id) {
                cfg.args.push_back("--session");
                cfg.args.push_back(*opts.resume_session_id);
            } else {
                cfg.args.push_back("--resume");
            }
            break;
        case SpawnMode::WithPrompt:
            if (opts.initial_prompt) cfg.args.push_back(*opts.initial_prompt);
            break;
    }
    if (opts.model) {
        cfg.args.push_back("--model");
        cfg.args.push_back(*opts.model);
    }
    return cfg;
}

}  // namespace tarnlex::providers::pi
