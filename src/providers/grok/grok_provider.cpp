#include "providers/grok/grok_provider.h"

#include "core/home_dir.h"
#include "providers/detection.h"

namespace tarnlex::providers::grok {
namespace {

constexpr ModelRow kModels[] = {
    {"grok-4.6", "Grok 4.6"},
    {"grok-4.5", "Grok 4.5"},
    {"grok-build", "Grok Build"},
};

const ProviderIdentity kIdentity{"grok", "Grok", "grok", "grok-4.6", kAgentsMd,
                                 true, ProviderCapabilities{}, kModels, 0};

std::optional<std::filesystem::path> install_location() {
    auto home = core::home_dir();
    if (!home) return std::nullopt;
    return *home / ".grok" / "bin" / "grok";
}

}  // namespace

std::optional<std::filesystem::path> installed_executable() {
    auto path = install_location();
    std::error_code ec;
    if (path && std::filesystem::is_regular_file(*path, ec)) return path;
    return std::nullopt;
}

GrokProvider::GrokProvider() : FixedIdentityProvider(kIdentity) {}

Result<std::optional<std::string>> GrokProvider::detect() const {
    return standard_detect("grok", install_location());
}

std::string GrokProvider::install_hint() const { return "curl -fsSL https://x.ai/cli/install.sh | bash"; }

Result<SpawnConfig> GrokProvider::build_spawn_config(const SpawnOptions& opts) const {
    auto own = installed_executable();
    SpawnConfig cfg{own ? own->string() : "grok", {}, env_with_term(opts), opts.project_path};
    if (non_empty(opts.model)) {
        cfg.args.push_back("-m");
        cfg.args.push_back(*opts.model);
    }
    if (non_empty(opts.resume_session_id)) {
        cfg.args.push_back("-r");
        cfg.args.push_back(*opts.resume_session_id);
    }
    return cfg;
}

}  // namespace tarnlex::providers::grok
