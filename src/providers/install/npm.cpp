/*
 * Runs npm, node and the installed tools as hidden child processes, each under a limit from
 * limits.h, and turns their output into values or user-facing texts. The version probes share
 * run_tool_version, which finds the launcher through locate_launcher, and the npm queries take the
 * registry as an argument and do not read settings themselves. Output bytes pass through
 * decode_output before being used as text. check_registry is a separate step, so a caller has to
 * run it before handing an address to npm.
 */
#include "providers/install/npm.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "core/path_env.h"
#include "core/say.h"
#include "core/text.h"
#include "http/client.h"
#include "providers/install/addresses.h"
#include "providers/install/limits.h"
#include "providers/install/tool_table.h"
#include "providers/runner.h"
#include "providers/detection.h"
#include "providers/json_lines.h"
#include "providers/version.h"

namespace tarnlex::providers::install {

std::string decode_output(const std::string& bytes) { return core::lossy_utf8(bytes); }

// Accepts texts such as "1.2.3-beta.1" or "latest" and refuses ranges such as "^1.2", whose first
// character is not a letter or digit.
bool is_version_text(std::string_view version) {
    // Empty text passes, so a caller that needs a version must test for that itself.
    if (version.empty()) return true;
    if (version.size() > limits::kMaxVersionText) return false;
    // A leading "-" or "." would read as an option or a path.
    auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alnum(version.front())) return false;
    for (char c : version)
        if (!alnum(c) && c != '.' && c != '-' && c != '_' && c != '+') return false;
    return true;
}

std::string invalid_version_message(std::string_view version) {
    return core::say("providers.bad_version", "无效的版本号: {version}", {version});
}

// Searches the path list given by fix_path_env; none when the name is not found there.
std::optional<std::string> find_executable(const std::string& name) {
    auto found = core::find_in_path(name, core::fix_path_env());
    if (!found) return std::nullopt;
    return found->string();
}

// Goes from tool id to launcher name to full path. None covers both an unknown id and a launcher
// that was not located.
std::optional<std::string> locate_launcher(const std::string& tool_id) {
    auto launcher = executable_for_tool(tool_id);
    if (!launcher) return std::nullopt;
    auto found = providers::locate_executable(*launcher);
    if (!found) return std::nullopt;
    return found->string();
}

namespace {

// One function supplies this text because probe_installed_version compares an error with it to
// recognise an unknown tool.
std::string unknown_tool_text() { return core::say("providers.unknown_tool_bare", "未知工具"); }

// "<launcher> --version" of the tool as it would be started; the launcher's name when not found,
// so the runner's own error names it.
Fallible<core::RunOutput> run_tool_version(const std::string& tool_id) {
    auto launcher = executable_for_tool(tool_id);
    if (!launcher) return std::unexpected(unknown_tool_text());
    const std::string program = locate_launcher(tool_id).value_or(*launcher);
    return core::run_hidden_with_timeout(core::hidden_command(program).arg("--version"), limits::kVersionCheckSecs);
}

// The last few non-empty lines of a text: an error's point is at its end.
std::string tail_lines(const std::string& text, std::size_t count) {
    std::vector<std::string> lines;
    for (auto line : split_lines(text))
        if (std::string kept = core::trim(std::string(line)); !kept.empty()) lines.push_back(std::move(kept));
    std::string out;
    // With six lines and a count of 4 it starts at index 2. The size test keeps the unsigned
    // subtraction from wrapping when there are fewer lines than count.
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) out += (out.empty() ? "" : "\n") + lines[i];
    return out;
}

}  // namespace

Result<std::string> probe_installed_version(const std::string& tool_id) {
    auto out = run_tool_version(tool_id);
    // The unknown-tool text is passed on as it is; other errors are wrapped as a failed version
    // check with their reason.
    if (!out) return std::unexpected(AppError::custom(out.error() == unknown_tool_text() ? out.error() : core::say("providers.version_probe_failed", "检测版本失败: {reason}", {out.error()})));
    if (!out->success()) return std::unexpected(AppError::custom(core::say("providers.version_check_failed", "版本检测失败")));
    return providers::extract_version_token(core::trim(decode_output(out->stdout_data)));
}

// None means the tool ran and exited successfully. Otherwise the text is the most telling reason
// available: the error from starting it, the end of its stderr, the end of its stdout, the signal,
// and last the exit code.
std::optional<std::string> why_tool_cannot_run(const std::string& tool_id) {
    auto out = run_tool_version(tool_id);
    if (!out) return out.error();
    if (out->success()) return std::nullopt;
    std::string said = tail_lines(decode_output(out->stderr_data), 4);
    if (said.empty()) said = tail_lines(decode_output(out->stdout_data), 4);
    if (!said.empty()) return said;
    // Tested before the exit code, so a silent tool ended by a signal is described by that signal.
    if (out->signal != 0) return core::say("providers.killed_by_signal", "被信号 {signal} 终止", {std::to_string(out->signal)});
    return core::say("providers.exit_code", "退出码 {code}", {std::to_string(out->exit_code)});
}

// None when node cannot be run, fails or prints nothing, so a caller cannot tell these cases
// apart.
std::optional<std::string> local_node_version() {
    auto out = core::run_hidden_with_timeout(core::hidden_command("node").arg("--version"), limits::kNodeVersionSecs);
    if (!out || !out->success()) return std::nullopt;
    std::string text = core::trim(decode_output(out->stdout_data));
    // node prints "v20.20.2"; the result is "20.20.2".
    if (text.starts_with('v')) text.erase(0, 1);
    if (text.empty()) return std::nullopt;
    return text;
}

// Has three outcomes: an error when npm could not be run or failed, an empty optional when no
// range is stated, and otherwise the range text as node_satisfies takes it.
Result<std::optional<std::string>> npm_view_node_engine(const std::string& spec, const std::string& registry) {
    auto cmd = core::hidden_command("npm").arg("view").arg(spec).arg("engines.node").arg("--json").arg("--registry").arg(registry);
    auto out = core::run_hidden_with_timeout(cmd, limits::kNpmViewSecs);
    if (!out) return std::unexpected(AppError::custom(core::say("providers.npm_unstarted", "执行 npm 失败: {reason}", {out.error()})));
    if (!out->success()) return std::unexpected(AppError::custom(core::say("providers.npm_view_failed", "npm view 失败: {reason}", {decode_output(out->stderr_data)})));
    const std::string text = core::trim(decode_output(out->stdout_data));
    // npm succeeds and prints nothing when the package has no engines.node field, so this is no
    // error.
    if (text.empty()) return std::optional<std::string>();
    auto doc = core::parse_json(text);
    // A spec that matches several versions lists one range per version, oldest first.
    if (doc.is_array() && !doc.empty()) doc = doc.back();
    if (!doc.is_string()) return std::optional<std::string>();
    return std::optional<std::string>(doc.get<std::string>());
}

std::optional<std::string> npm_global_prefix() {
    auto out = core::run_hidden_with_timeout(core::hidden_command("npm").arg("prefix").arg("-g"), limits::kNpmPrefixSecs);
    if (!out || !out->success()) return std::nullopt;
    std::string text = decode_output(out->stdout_data);
    // Only the first line is kept. Without a newline find gives npos, and substr then takes the
    // whole text.
    std::string first = core::trim(text.substr(0, text.find('\n')));
    if (first.empty()) return std::nullopt;
    return first;
}

// An unsuccessful npm exit is not turned into an error here; callers must look at success() on the
// returned output as well as at the result.
Result<core::RunOutput> run_npm_install(const std::string& registry, const std::string& spec, bool force,
                                          const OutputLines& lines, std::shared_ptr<const core::CancelSignal> cancel) {
    auto cmd = core::hidden_command("npm").arg("install").arg("-g");
    // Must be set before the command runs, since this is how a user's Stop reaches the npm
    // process.
    cmd.cancel = std::move(cancel);
    if (force) cmd.arg("--force");
    cmd.arg("--registry").arg(registry).arg(spec);
    if (lines)
        cmd.on_line = [&lines](std::string_view line) {
            // Blank lines are dropped, but the others are passed on untrimmed, so npm's
            // indentation is kept. The callback holds lines by reference, which is enough because
            // the command runs within this call.
            if (std::string text = decode_output(std::string(line)); !core::trim(text).empty()) lines(text);
        };
    return core::as_result(core::run_hidden_with_timeout(cmd, limits::kInstallRunSecs));
}

// Returns the versions in the order npm prints them; list_claude_versions does the reversing.
Result<std::vector<std::string>> npm_view_versions(const std::string& package, const std::string& registry) {
    auto cmd = core::hidden_command("npm").arg("view").arg(package).arg("versions").arg("--json").arg("--registry").arg(registry);
    auto out = core::run_hidden_with_timeout(cmd, limits::kNpmViewSecs);
    // Most failures here are the registry: say which one was asked and where it is chosen.
    const auto from = [&](std::string failure) {
        return core::say("providers.npm_registry_named", "{failure}\n（npm 源: {registry}；可在设置 {key} 中更换）",
                         {failure, registry, kNpmRegistryKey});
    };
    if (!out) return std::unexpected(AppError::custom(from(core::say("providers.npm_unstarted", "执行 npm 失败: {reason}", {out.error()}))));
    if (!out->success())
        return std::unexpected(AppError::custom(from(core::say("providers.npm_view_failed", "npm view 失败: {reason}", {decode_output(out->stderr_data)}))));
    try {
        auto list = core::parse_json_or_throw(decode_output(out->stdout_data));
        // npm prints a package's only version as a bare string, not as a list of one.
        if (list.is_string()) return std::vector<std::string>{list.get<std::string>()};
        // JSON of another shape, such as an object or a list of numbers, makes get throw, and the
        // catch below turns that into an error result.
        return list.get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AppError::custom(core::say("providers.versions_unparsed", "解析版本列表失败: {reason}", {e.what()})));
    }
}

// Wraps the refusal from http::check_https in a text about the npm registry, keeping its reason.
// It does not run npm.
Result<void> check_registry(const std::string& registry) {
    if (auto ok = http::check_https(registry); !ok) return std::unexpected(AppError::custom(core::say("providers.registry_unusable", "npm 镜像地址不可用: {reason}", {ok.error().message})));
    return {};
}

}  // namespace tarnlex::providers::install
