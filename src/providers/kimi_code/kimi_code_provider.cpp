#include "providers/kimi_code/kimi_code_provider.h"

#include <cstdlib>

#include "core/home_dir.h"
#include "core/text.h"
#include "providers/detection.h"

namespace tarnlex::providers::kimi_code {

Result<std::filesystem::path> kimi_home() {
    if (const char* value = std::getenv("KIMI_CODE_HOME")) {
        if (auto v = core::trim(value); !v.empty()) return std::filesystem::path(v);
    }
    auto home = core::home_dir();
    if (!home) return std::unexpected(AppError::custom("无法获取用户主目录"));
    return *home / ".kimi-code";
}

namespace {

std::optional<std::filesystem::path> install_location() {
    auto home = kimi_home();
    if (!home) return std::nullopt;
    return *home / "bin" / "kimi";
}
}  // namespace

std::string resolve_executable() {
    auto path = install_location();
    std::error_code ec;
    if (path && std::filesystem::is_regular_file(*path, ec)) return path->string();
    return "kimi";
}

namespace {

constexpr ModelRow kModels[] = {
    {"kimi-code/k3", "K3（1M 上下文）"},
    {"kimi-code/k3-256k", "K3-256k"},
    {"kimi-code/kimi-for-coding", "K2.7 Coding"},
    {"kimi-code/kimi-for-coding-highspeed", "K2.7 Coding Highspeed"},
};

const ProviderIdentity kIdentity{"kimi-code", "Kimi Code", "kimi", "kimi-code/k3", kAgentsMd,
                                 false, ProviderCapabilities{}, kModels, 0};

}  // namespace

KimiCodeProvider::KimiCodeProvider() : FixedIdentityProvider(kIdentity) {}

Result<std::optional<std::string>> KimiCodeProvider::detect() const {
    auto home = kimi_home();
    return standard_detect("kimi", home ? std::optional(*home / "bin" / "kimi") : std::nullopt);
}

std::string KimiCodeProvider::install_hint() const { return npm_install_hint("@moonshot-ai/kimi-code"); }

Result<SpawnConfig> KimiCodeProvider::build_spawn_config(const SpawnOptions& opts) const {
    SpawnConfig cfg{resolve_executable(), {}, env_with_term(opts), opts.project_path};
    if (non_empty(opts.model)) {
        cfg.args.push_back("-m");
        cfg.args.push_back(*opts.model);
    }
    if (non_empty(opts.resume_session_id)) {
        cfg.args.push_back("--session");
        cfg.args.push_back(*opts.resume_session_id);
    }
    if (non_empty(opts.initial_prompt)) {
        cfg.args.push_back("-p");
        cfg.args.push_back(*opts.initial_prompt);
    }
    return cfg;
}

}  // namespace tarnlex::providers::kimi_code
