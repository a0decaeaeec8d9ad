/*
 * Drives npm to list the versions of the Claude Code package and to install it globally. Both
 * operations take the registry from the settings and check it first, so npm is not started with an
 * address the check refuses. An install makes one plain attempt and at most one forced one,
 * sending its texts to the progress sink while the outcome goes back as the result.
 */
#include "providers/install/claude_install.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/say.h"
#include "core/text.h"
#include "providers/install/addresses.h"
#include "providers/install/limits.h"
#include "providers/install/npm.h"
#include "providers/install/npm_failure.h"
#include "providers/install/npm_install.h"

namespace tarnlex::providers::install {

Result<std::vector<std::string>> list_claude_versions(const InstallContext& ctx) {
    const std::string registry = read_install_addresses(read_settings(ctx)).npm_registry;
    TRY(check_registry(registry));
    auto versions = TRY(npm_view_versions(std::string(kClaudePackage), registry));
    // npm lists versions oldest first; the order is turned round by position, without comparing
    // version texts.
    std::reverse(versions.begin(), versions.end());
    return versions;
}

Result<std::string> install_claude_code(const InstallContext& ctx, const std::optional<std::string>& version) {
    // Checked before the text is joined into an npm argument. Without a version the spec ends in
    // "@latest".
    if (version && !is_version_text(*version)) return std::unexpected(AppError::custom(invalid_version_message(*version)));
    std::string spec(kClaudePackage);
    spec += '@';
    spec += version ? *version : std::string_view("latest");
    const std::string registry = read_install_addresses(read_settings(ctx)).npm_registry;
    TRY(check_registry(registry));
    const OutputLines report = [&](const std::string& text) {
        if (ctx.progress) ctx.progress(text);
    };

    auto run = [&](bool force) -> Result<core::RunOutput> {
        auto out = run_npm_install(registry, spec, force, report, ctx.cancel);
        // An error while the cancel signal is set is answered as a stop, so a user's Stop is not
        // reported as an npm failure.
        if (!out && ctx.cancel && ctx.cancel->cancelled()) return std::unexpected(AppError::custom(std::string(kInstallStopped) + " {}"));
        return out;
    };
    report(core::say("providers.installing", "正在安装 {what} ...", {spec}));
    // TRY returns on an error result, so a stop or a failed start does not reach the forced retry;
    // that follows only a run that ended unsuccessfully.
    auto out = TRY(run(false));
    if (!out.success()) {
        report(core::say("providers.retry_force_after_failure", "安装失败，正在使用 --force 重试..."));
        out = TRY(run(true));
    }
    // After a retry this is the forced run's text, since its result replaced the first one.
    const std::string err_text = decode_output(out.stderr_data);
    if (out.success()) {
        report(core::say("providers.install_done", "安装完成!"));
        return core::say("providers.installed", "安装成功: {spec}", {spec});
    }
    report(core::say("providers.install_failed_line", "安装失败"));
    return std::unexpected(AppError::custom(install_failure(npm_failure_reason(err_text, spec, registry), err_text)));
}

Result<std::string> get_npm_global_prefix() {
    auto cmd = core::hidden_command("npm").arg("config").arg("get").arg("prefix");
    auto out = core::run_hidden_with_timeout(cmd, limits::kNpmPrefixSecs);
    if (!out) return std::unexpected(AppError::custom(core::say("providers.npm_unstarted", "执行 npm 失败: {reason}", {out.error()})));
    if (!out->success()) return std::unexpected(AppError::custom(core::say("providers.npm_prefix_failed", "获取 npm 全局路径失败")));
    // An empty answer from npm comes back as an empty string, not as an error.
    return core::trim(decode_output(out->stdout_data));
}

}  // namespace tarnlex::providers::install
