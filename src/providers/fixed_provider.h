#pragma once
// The identity half of a provider: constant answers kept in one table per tool.
#include <span>
#include <string_view>

#include "providers/cli_provider.h"

namespace tarnlex::providers {

struct ModelRow {
    std::string_view id;
    std::string_view name;
};

struct ProviderIdentity {
    std::string_view id;
    std::string_view display_name;
    std::string_view executable;
    std::string_view default_model;
    std::string_view project_config_filename;
    bool resume_only_modes;                 // new+resume instead of new+resume+with_prompt
    ProviderCapabilities capabilities;
    std::span<const ModelRow> models;
    std::size_t default_model_row;          // the row marked is_default
};

class FixedIdentityProvider : public CliProvider {
public:
    explicit FixedIdentityProvider(const ProviderIdentity& identity) : identity_(identity) {}

    std::string id() const override { return std::string(identity_.id); }
    std::string display_name() const override { return std::string(identity_.display_name); }
    std::string executable() const override { return std::string(identity_.executable); }
    std::vector<SpawnMode> supported_spawn_modes() const override {
        return identity_.resume_only_modes ? modes_new_resume() : modes_new_resume_prompt();
    }
    std::vector<ModelInfo> list_models() const override;
    std::string default_model() const override { return std::string(identity_.default_model); }
    std::optional<std::string> project_config_filename() const override {
        return std::string(identity_.project_config_filename);
    }
    ProviderCapabilities capabilities() const override { return identity_.capabilities; }

private:
    const ProviderIdentity& identity_;
};

// A copy of env_overrides with TERM set for tools that draw a full-screen interface.
std::map<std::string, std::string> env_with_term(const SpawnOptions& opts);

// The Claude Code command-line shape CodeBuddy shares: `--resume <id>` or a bare first prompt,
// then `--model <model>`.
SpawnConfig claude_style_spawn_config(std::string executable, const SpawnOptions& opts);

// The registry every npm install hint names (the installers' default), and the hint for one package.
inline constexpr std::string_view kNpmMirror = "https://registry.npmjs.org";
std::string npm_install_hint(std::string_view package);

// True when the text is present and not empty.
inline bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace tarnlex::providers
