/*
 * Installs an agent tool through npm and lists the versions it can be installed in.
 * install_tool_version fills one Installation with what is on the machine before npm runs, refuses
 * early where npm could not help, runs npm once or twice, and then compares the launcher found
 * afterwards with the earlier one to warn or to restore. The helpers read that shared state, so
 * its fields must be filled before they are called. An OpenCode under ~/.opencode leaves this path
 * and upgrades itself. The version list uses the same registry setting and the same address check
 * as the install.
 */
#include "providers/install/npm_install.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/agent_tools.h"
#include "core/file_logs.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "providers/install/addresses.h"
#include "providers/install/engines.h"
#include "providers/install/limits.h"
#include "providers/install/npm.h"
#include "providers/install/npm_failure.h"
#include "providers/install/tool_table.h"

namespace tarnlex::providers::install {
namespace {

// The state of one installation while the command runs.
struct Installation {
    // Held by reference: the context must outlive the Installation, as it does while both belong
    // to one install_tool_version call.
    const InstallContext& ctx;
    std::string tool_id;
    std::string version;
    std::string package;
    std::string spec;
    std::string registry;
    // The version that answered before npm ran; none when the probe failed, which also covers a
    // tool that is present but does not start.
    std::optional<std::string> previous_version;
    std::optional<std::string> npm_path;
    std::optional<std::string> prefix;
    // The launcher found before npm ran. Later steps compare against it to notice a second copy or
    // a launcher that npm removed.
    std::optional<std::string> old_executable;
    core::RunOutput output;
    bool success = false;
    // Set when a restore was tried, whether or not it worked; it only adds a sentence to the
    // failure text.
    bool restore_attempted = false;

    // Every decision goes to the front-end and to the start-up log.
    void report(const std::string& text) const {
        if (ctx.progress) ctx.progress(text);
        core::startup_log("[INSTALL] " + text);
    }
    void history(const std::string& recorded_version, const std::string& status, const std::string& pkg) const {
        record_history(ctx, tool_id, recorded_version, previous_version, status, pkg);
    }
};

// A failure the page words itself: the code and its values.
std::string coded(std::string_view code, const nlohmann::ordered_json& values) {
    return std::string(code) + " " + core::dump_json(values);
}

bool stopped(const InstallContext& ctx) { return ctx.cancel && ctx.cancel->cancelled(); }

// The package's Node.js range against the local Node.js: the refusal when it is too old.
std::optional<std::string> node_refusal(const Installation& inst) {
    auto range = npm_view_node_engine(inst.spec, inst.registry);
    if (!range || !*range) return std::nullopt;  // unknown: npm's own check stays the last word
    auto node = local_node_version();
    // An unknown local Node.js does not block the install; only a known version outside the range
    // does.
    if (!node || node_satisfies(*node, **range)) return std::nullopt;
    // The major fills the nvm hint, as in "nvm install 20"; a range that yields none gives "nvm
    // install --lts" instead.
    const auto major = first_major(**range);
    inst.report(core::say("providers.node_too_old_line", "本机 Node.js {node} 太旧：{package} 要求 node {range}。请先升级 Node.js（例如 nvm install {major}），再重新安装。", {*node, inst.package, **range, major ? std::to_string(*major) : std::string("--lts")}));
    return coded(kNodeTooOld, {{"node", *node}, {"package", inst.package}, {"range", **range}});
}

// Empty for a bare file name, which the two-copies check has to allow for.
std::string parent_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Standard output stands in only when standard error decodes to nothing, so the two are not mixed.
std::string failure_output(const core::RunOutput& out) {
    std::string err = decode_output(out.stderr_data);
    return err.empty() ? decode_output(out.stdout_data) : err;
}

void report_output(const Installation& inst, const core::RunOutput& out) {
    if (std::string text = decode_output(out.stdout_data); !text.empty()) inst.report(text);
    if (std::string text = decode_output(out.stderr_data); !text.empty()) inst.report(text);
}

// An OpenCode that its own install script put under ~/.opencode upgrades itself.
Result<std::string> upgrade_opencode_by_script(Installation& inst) {
    // The caller must have found a launcher: old_executable is read here without a check.
    const std::string& exe = *inst.old_executable;
    inst.report(core::say("providers.opencode_by_script", "检测到 opencode 由官方安装脚本安装（{program}），改走 `opencode upgrade`，避免 npm 再装出第二份导致版本显示错乱。", {exe}));
    auto out = TRY(core::as_result(core::run_hidden_with_timeout(core::hidden_command(exe).arg("upgrade"), limits::kInstallRunSecs)));
    report_output(inst, out);
    const bool ok = out.success();
    // Asked after a failed upgrade too, so the history row holds the version that is really there,
    // or "unknown".
    const std::string new_version = probe_installed_version(std::string(core::kOpenCode)).value_or("unknown");
    record_history(inst.ctx, std::string(core::kOpenCode), new_version, inst.previous_version, ok ? "success" : "failed", "opencode(script)");
    if (ok) {
        inst.report(core::say("providers.upgrade_done", "升级完成!"));
        return core::say("providers.opencode_upgraded", "opencode 已升级到 {version}", {new_version});
    }
    inst.report(core::say("providers.upgrade_failed_line", "升级失败"));
    return std::unexpected(AppError::custom(core::say("providers.opencode_upgrade_failed", "opencode upgrade 失败: {output}", {failure_output(out)})));
}

// Runs after a failed install that took the old launcher away. Its outcome goes to the log alone:
// the caller still reports the install as failed, even when the old version is back.
// old_executable must be set.
void restore_removed_version(const Installation& inst) {
    inst.report(core::say("providers.restoring", "安装被中断，且原有的 {tool} 已被 npm 摘除（{program} 现在不存在）。正在尝试装回原版本...", {inst.tool_id, *inst.old_executable}));
    // Without a usable earlier version the restore takes the latest one, since a working tool is
    // better than none: "1.4.2" gives "<package>@1.4.2", an absent or "unknown" version gives
    // "<package>@latest".
    const bool known = inst.previous_version && !inst.previous_version->empty() && *inst.previous_version != "unknown";
    const std::string restore_spec = inst.package + "@" + (known ? *inst.previous_version : std::string("latest"));
    auto out = run_npm_install(inst.registry, restore_spec, false, [&inst](const std::string& line) { inst.report(line); }, inst.ctx.cancel);
    if (out && out->success()) {
        inst.report(core::say("providers.restored", "已恢复到 {spec}", {restore_spec}));
        return;
    }
    // Two kinds of failure meet here: npm ran and exited with an error, so its standard error
    // tells why, or the run itself failed and only the error text exists.
    const std::string error = out ? decode_output(out->stderr_data) : out.error().display();
    inst.report(core::say("providers.restore_failed", "自动恢复失败：{reason}\n请手动执行：npm install -g --registry {registry} {spec}", {error, inst.registry, restore_spec}));
}

}  // namespace

std::string package_spec(const std::string& package, const std::string& version) {
    return package + "@" + (version.empty() ? std::string("latest") : version);
}

// Looks for the codes anywhere in the text and not just on npm's "code" line, so a conflict
// mentioned in a message or a path line counts too.
bool is_conflict_error(const std::string& stderr_text) {
    std::string upper = stderr_text;
    // Only ASCII letters change, independent of the locale; the bytes of UTF-8 text pass through
    // untouched.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c); });
    for (std::string_view code : {"EEXIST", "ENOTEMPTY", "EPERM", "ETXTBSY", "EBUSY"})
        if (upper.find(code) != std::string::npos) return true;
    return false;
}

Result<std::string> install_tool_version(const InstallContext& ctx, const std::string& tool_id,
                                           const std::string& version) {
    auto package = npm_package_for_tool(tool_id);
    if (!package) return std::unexpected(AppError::custom(core::say("providers.unknown_tool_named", "未知工具: {id}", {tool_id})));
    // Must come before package_spec, because the version becomes part of the argument npm
    // receives.
    if (!is_version_text(version)) return std::unexpected(AppError::custom(invalid_version_message(version)));
    Installation inst{ctx, tool_id, version, *package, package_spec(*package, version),
                      read_install_addresses(read_settings(ctx)).npm_registry};
    TRY(check_registry(inst.registry));

    // The probe and the launcher lookup belong before npm runs: npm may replace or remove the old
    // copy, and then neither could be learned any more.
    if (auto previous = probe_installed_version(tool_id)) inst.previous_version = *previous;
    inst.npm_path = find_executable("npm");
    if (inst.npm_path) inst.prefix = npm_global_prefix();
    inst.old_executable = locate_launcher(tool_id);

    if (!inst.npm_path) {
        const std::string message = core::say(
            "providers.no_npm",
            "找不到 npm，已中止安装。\n请先安装 Node.js + npm；若已经装过，多半是 npm 所在目录没有写进 ~/.bashrc / ~/.zshrc "
            "等登录时会加载的配置里（Homebrew 用户尤其常见），补上之后重启 Tarnlex 再试。");
        inst.report(message);
        inst.history("unknown", "failed", inst.package);
        return std::unexpected(AppError::custom(message));
    }
    inst.report("npm: " + *inst.npm_path);
    inst.report(inst.prefix ? core::say("providers.install_prefix", "将安装到前缀: {prefix}", {*inst.prefix}) : core::say("providers.no_prefix", "未能确定 npm 全局前缀（npm prefix -g 无输出）"));
    if (inst.old_executable && inst.previous_version)
        inst.report(core::say("providers.installed_now_version", "当前已安装: {program} ({version})", {*inst.old_executable, *inst.previous_version}));
    else if (inst.old_executable)
        inst.report(core::say("providers.installed_now", "当前已安装: {program}", {*inst.old_executable}));
    else
        inst.report(core::say("providers.not_installed_now", "当前未检测到该工具（按全新安装处理）"));

    if (tool_id == core::kOpenCode && inst.old_executable) {
        std::string forward = *inst.old_executable;
        // With one kind of slash a single search is enough. The slashes around ".opencode" demand
        // a folder of exactly that name, so "/home/u/my.opencode/bin/opencode" does not match.
        std::replace(forward.begin(), forward.end(), '\\', '/');
        if (forward.find("/.opencode/") != std::string::npos) {
            // "opencode upgrade" is called without a version, so a chosen one cannot be honoured
            // and is refused before anything changes.
            if (!version.empty()) {
                const std::string message = core::say(
                    "providers.opencode_latest_only",
                    "当前的 opencode 是官方安装脚本装的（{program}），只能升到最新版、不支持指定版本。\n如需固定版本，请先删除 ~/.opencode 卸载它，再回来安装。",
                    {*inst.old_executable});
                inst.report(message);
                return std::unexpected(AppError::custom(message));
            }
            return upgrade_opencode_by_script(inst);
        }
    }

    // The refusal comes while the old version is still untouched. The row records the requested
    // version, or "unknown" when the latest was asked for.
    if (auto refusal = node_refusal(inst)) {
        inst.history(version.empty() ? "unknown" : version, "failed", inst.package);
        return std::unexpected(AppError::custom(*refusal));
    }

    inst.report(core::say("providers.installing", "正在安装 {what} ...", {inst.spec}));
    // npm's own lines go to the log as npm prints them.
    const OutputLines live = [&inst](const std::string& line) { inst.report(line); };
    // One npm run, shared by the plain try and the --force retry so that both report a stop in the
    // same way.
    auto run = [&](bool force) -> Result<core::RunOutput> {
        auto out = run_npm_install(inst.registry, inst.spec, force, live, ctx.cancel);
        // A failed run counts as stopped only if the signal is set; a run that finished before the
        // signal took effect keeps its own result.
        if (!out && stopped(ctx)) {
            inst.report(core::say("providers.install_stopped_line", "安装已停止"));
            return std::unexpected(AppError::custom(coded(kInstallStopped, nlohmann::ordered_json::object())));
        }
        return out;
    };
    // TRY leaves at once when npm could not be run to its end or was stopped. An npm that ran and
    // exited with an error comes back as a value and is handled below.
    inst.output = TRY(run(false));
    if (!inst.output.success()) {
        // --force overwrites files, so it is kept for conflicts. For a network error or a missing
        // version it would fail again and could harm the installed copy.
        if (is_conflict_error(decode_output(inst.output.stderr_data))) {
            inst.report(core::say("providers.retry_force", "检测到残留文件/链接冲突，正在用 --force 重试..."));
            inst.output = TRY(run(true));
        } else {
            inst.report(core::say("providers.no_force_retry", "该错误重试 --force 无济于事（多为网络或版本不存在），已跳过重试以免波及现有版本"));
        }
    }
    inst.success = inst.output.success();

    // Looked up again because npm may have added, moved or removed the launcher; old and new
    // together choose between the warning, the restore and nothing.
    const auto new_executable = locate_launcher(tool_id);
    if (inst.success && inst.old_executable && new_executable) {
        // Folders are compared, not whole paths: "/usr/local/bin/x" and "/home/u/.npm/bin/x" mean
        // two copies. A path without a folder proves nothing and gets the warning as well.
        const std::string old_dir = parent_of(*inst.old_executable);
        const std::string new_dir = parent_of(*new_executable);
        if (old_dir.empty() || new_dir.empty() || old_dir != new_dir)
            inst.report(core::say("providers.two_copies", "注意：新版本装在 {new}，原有的在 {old} —— 机器上现在有两份，实际生效的取决于 PATH 顺序，建议卸载其中一份。", {*new_executable, *inst.old_executable}));
    } else if (inst.success && !new_executable) {
        inst.report(core::say("providers.not_on_path", "注意：npm 报告安装成功，但 PATH 里仍找不到该命令，可能装到了不在 PATH 中的前缀。"));
    } else if (!inst.success && inst.old_executable && !new_executable) {
        // Only a launcher that existed before and is gone now is restored. A failed first install
        // has nothing to put back, and a surviving old copy is left alone.
        inst.restore_attempted = true;
        restore_removed_version(inst);
    }

    // A failed install answers now: what npm left is not asked for a version.
    std::string recorded = version;
    // A requested version is recorded as given. For the latest, the tool itself is asked after a
    // success, since the spec says only "latest".
    if (recorded.empty()) recorded = inst.success ? probe_installed_version(tool_id).value_or("unknown") : "unknown";
    if (inst.success) {
        // Installed is not done: the tool must start where the workbench will start it.
        if (auto why = why_tool_cannot_run(tool_id)) {
            // Recorded as failed although npm succeeded: the row tells whether the tool is usable,
            // not how npm exited.
            inst.history(recorded, "failed", inst.package);
            inst.report(core::say("providers.cannot_run_line", "已安装，但无法运行: {reason}", {*why}));
            return std::unexpected(AppError::custom(coded(kToolCannotRun, {{"tool", tool_id}, {"reason", *why}})));
        }
        inst.history(recorded, "success", inst.package);
        inst.report(core::say("providers.install_done", "安装完成!"));
        return core::say("providers.installed", "安装成功: {spec}", {inst.spec});
    }
    inst.history(recorded, "failed", inst.package);
    inst.report(core::say("providers.install_failed_line", "安装失败"));
    const std::string output = failure_output(inst.output);
    // The sentence is drawn from standard error alone, where npm names its code, while the details
    // may fall back to standard output.
    std::string reason = npm_failure_reason(decode_output(inst.output.stderr_data), inst.spec, inst.registry);
    if (inst.restore_attempted)
        reason = core::say("providers.earlier_version_removed", "{reason}中断的安装摘除了原有版本，恢复的经过见日志。", {reason});
    return std::unexpected(AppError::custom(install_failure(reason, output)));
}

// Expects npm's order, oldest first, and returns the rest reversed; nothing is sorted, so other
// input would not come out newest first.
std::vector<std::string> filter_versions(const std::string& tool_id, std::vector<std::string> versions) {
    static constexpr std::array<std::string_view, 10> kDropped = {"-alpha", "-beta", "-rc", "-nightly", "-dev",
                                                                  "-development", "-preview", "-darwin", "-linux", "-win32"};
    std::string_view placeholder_series;
    // The closing dot keeps the series exact: "0.1." drops "0.1.7" but keeps "0.10.1" and
    // "10.1.2".
    if (tool_id == core::kClaudeCode) placeholder_series = "0.1.";
    else if (tool_id == core::kGemini || tool_id == core::kOpenCode) placeholder_series = "0.0.";
    std::erase_if(versions, [&](const std::string& v) {
        for (auto marker : kDropped)
            if (v.find(marker) != std::string::npos) return true;
        // The empty check is needed: every text starts with the empty text, so a tool without a
        // placeholder series would lose all its versions.
        return !placeholder_series.empty() && v.rfind(placeholder_series, 0) == 0;
    });
    std::reverse(versions.begin(), versions.end());
    return versions;
}

Result<std::vector<std::string>> list_tool_versions(const InstallContext& ctx, const std::string& tool_id) {
    auto package = npm_package_for_tool(tool_id);
    if (!package) return std::unexpected(AppError::custom(core::say("providers.unknown_tool_named", "未知工具: {id}", {tool_id})));
    const std::string registry = read_install_addresses(read_settings(ctx)).npm_registry;
    // Checked before npm is pointed at the address, as in the install, so both accept the same
    // registries.
    TRY(check_registry(registry));
    return filter_versions(tool_id, TRY(npm_view_versions(*package, registry)));
}

}  // namespace tarnlex::providers::install
