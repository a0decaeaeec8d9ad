#include "mcp_host/bypass_confirm.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "database/settings.h"
#include "mcp_host/limits.h"
#include "mcp_host/log_target.h"
#include "mcp_host/page_events.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {
namespace {

// The switches of the agent tools we start that take every approval away.
constexpr std::string_view kBypassSwitches[] = {
    "--dangerously-skip-permissions",                // Claude Code
    "--dangerously-bypass-approvals-and-sandbox",    // Codex
    "--yolo",                                        // Gemini, Kimi Code, Codex's alias
    "--always-approve",                              // Grok
    "-y",                                            // CodeBuddy, Gemini
    "--yes",
    "--approval-mode=yolo",                          // Gemini
    "--permission-mode=bypassPermissions",           // Claude Code
};

bool confirmation_off(const startup::AppState& state) {
    auto value = database::get_setting(*state.db, state.db->read(), kConfirmBypassSetting);
    return value && *value && **value == "false";
}

// The questions waiting for the page's answer.
struct Pending {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::optional<bool>, std::less<>> answers;
};

Pending& pending() {
    static Pending p;
    return p;
}

ToolFailure refused(std::string why) { return ToolFailure{kind::kDenied, std::move(why)}; }

}  // namespace

bool carries_bypass(std::string_view cli_args) {
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < cli_args.size();) {
        const auto start = cli_args.find_first_not_of(" \t\r\n", at);
        if (start == std::string_view::npos) break;
        const auto end = std::min(cli_args.find_first_of(" \t\r\n", start), cli_args.size());
        words.push_back(cli_args.substr(start, end - start));
        at = end;
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (auto s : kBypassSwitches)
            if (words[i] == s) return true;
        // The two-word spellings of the equals forms.
        if (i + 1 < words.size() && ((words[i] == "--approval-mode" && words[i + 1] == "yolo") ||
                                     (words[i] == "--permission-mode" && words[i + 1] == "bypassPermissions")))
            return true;
    }
    return false;
}

std::optional<ToolFailure> confirm_bypass(const startup::AppState& state, const BypassRequest& request,
                                          const std::shared_ptr<const core::CancelSignal>& abandoned) {
    if (confirmation_off(state)) return std::nullopt;
    if (!page_ready())
        return refused(fmt::format("{} 要以关闭审批的方式（{}）启动 {}，需要用户在 Tarnlex 窗口里确认，但主窗口未就绪。"
                                   "不带这些开关即按工具的正常审批模式启动。",
                                   request.tool, request.cli_args, request.provider));
    auto id = core::new_uuid_v4();
    if (!id) return refused(id.error().display());
    auto& p = pending();
    {
        std::lock_guard lock(p.mutex);
        if (p.answers.size() >= limits::kPendingBypassQuestions)
            return refused("已有太多等待用户确认的关闭审批启动请求，稍后再试");
        p.answers.emplace(*id, std::nullopt);
    }
    nlohmann::json payload = {{"id", *id},
                              {"tool", request.tool},
                              {"providerId", request.provider},
                              {"projectPath", request.project_path},
                              {"cliArgs", request.cli_args},
                              {"prompt", request.prompt ? nlohmann::json(std::string(core::utf8_prefix(*request.prompt, limits::kBypassPromptChars)))
                                                        : nlohmann::json(nullptr)},
                              {"callerSessionId", request.caller_session_id ? nlohmann::json(*request.caller_session_id)
                                                                            : nlohmann::json(nullptr)}};
    const auto failed = emit_to_page(kConfirmBypassEvent, std::move(payload));
    std::optional<bool> answer;
    {
        std::unique_lock lock(p.mutex);
        // A caller that hangs up is noticed at the next look; the answer itself wakes the wait.
        const auto deadline = std::chrono::steady_clock::now() + limits::kBypassConfirmWait;
        while (!failed && !p.answers.at(*id) && !(abandoned && abandoned->cancelled()) &&
               std::chrono::steady_clock::now() < deadline)
            p.changed.wait_for(lock, limits::kBypassLookEvery);
        answer = p.answers.at(*id);
        p.answers.erase(*id);
    }
    if (failed) return ToolFailure{kind::kError, fmt::format("emit 失败: {}", *failed)};
    if (answer && *answer) {
        core::log::info(kLogTarget, "[mcp] 用户确认了 {} 关闭审批启动 {}（{}）", request.tool, request.provider, request.cli_args);
        return std::nullopt;
    }
    if (answer) return refused(fmt::format("用户在 Tarnlex 窗口里拒绝了以关闭审批的方式（{}）启动 {}。不带这些开关即按正常审批模式启动。",
                                           request.cli_args, request.provider));
    return refused(fmt::format("等待用户在 Tarnlex 窗口里确认关闭审批（{}）启动 {} 超时或调用方已断开，未启动。",
                               request.cli_args, request.provider));
}

bool answer_bypass(std::string_view id, bool allow) {
    auto& p = pending();
    std::lock_guard lock(p.mutex);
    auto it = p.answers.find(id);
    if (it == p.answers.end() || it->second) return false;
    it->second = allow;
    p.changed.notify_all();
    return true;
}

}  // namespace tarnlex::mcp_host
