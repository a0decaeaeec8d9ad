/*
 * Decides whether starting another agent with given switches needs the user's consent, and obtains
 * it. launch_words splits the text into words, needs_bypass_question holds them against a short
 * list of known switches, and confirm_bypass puts the question to the page and waits. Its result
 * is none when the start may go on, otherwise a failure that the caller has to pass back instead
 * of starting. confirm_bypass does not judge the words itself, so that test is the caller's step
 * and must use the same words.
 */
#include "mcp_host/bypass_confirm.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/agent_tools.h"
#include "core/log.h"
#include "core/text.h"
#include "database/settings.h"
#include "mcp_host/limits.h"
#include "mcp_host/log_target.h"
#include "mcp_host/person_question.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {
namespace {

// A switch that may pass without a question. Adding one here removes the question for it, so it
// must not loosen the tool's approvals.
struct KeptSwitch {
    std::string_view name;
    // True when a value follows, either after "=" or as the next word; false means that a value
    // makes the word unknown.
    bool takes_value;
};

// Switches every agent tool we start reads the same way and that leave its approvals as they are.
constexpr KeptSwitch kCommonSwitches[] = {{"--model", true}, {"--verbose", false}};

struct ToolSwitches {
    // Compared exactly with the provider of the request; a provider without a row has only the
    // common switches.
    std::string_view provider;
    std::vector<KeptSwitch> kept;
};

// Each tool's own short forms of the same.
const std::vector<ToolSwitches>& tool_switches() {
    static const std::vector<ToolSwitches> table = {
        {core::kClaudeCode, {{"--debug", false}}},
        {"codex", {{"-m", true}}},
        {"gemini", {{"-m", true}, {"--debug", false}, {"-d", false}}},
    };
    return table;
}

// Matches whole names only, so "-m" is known for codex but asks for other providers without that
// row, and a joined form such as "-mfoo" asks too.
std::optional<KeptSwitch> kept_switch(std::string_view provider, std::string_view name) {
    for (const auto& s : kCommonSwitches)
        if (s.name == name) return s;
    for (const auto& tool : tool_switches())
        if (tool.provider == provider)
            for (const auto& s : tool.kept)
                if (s.name == name) return s;
    return std::nullopt;
}

// Only the exact text "false" turns the question off; a failed read, an absent setting or another
// value keeps it on.
bool confirmation_off(const startup::AppState& state) {
    auto value = database::get_setting(*state.db, state.db->read(), kConfirmBypassSetting);
    return value && *value && **value == "false";
}

ToolFailure refused(std::string why) { return ToolFailure{kind::kDenied, std::move(why)}; }

}  // namespace

// Quotes and backslashes have no meaning here. "--model  opus" gives "--model" (0 to 7) and "opus"
// (9 to 13); empty or blank text gives no words.
std::vector<std::string> launch_words(std::string_view cli_args) {
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    std::vector<std::string> words;
    for (std::size_t at = cli_args.find_first_not_of(kBlanks); at != std::string_view::npos;
         at = cli_args.find_first_not_of(kBlanks, at)) {
        // The last word has no blank after it, so npos is cut down to the size of the text.
        const auto end = std::min(cli_args.find_first_of(kBlanks, at), cli_args.size());
        words.emplace_back(cli_args.substr(at, end - at));
        at = end;
    }
    return words;
}

// Answers true at the first word it cannot account for. {"--model", "opus", "--verbose"} passes;
// {"--verbose=1"}, {"--model"} and a lone {"opus"} ask; an empty list passes.
bool needs_bypass_question(std::string_view provider, const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        const auto equals = word.find('=');
        // Without "=" the search gives npos, and substr then returns the whole word as the name.
        const auto name = word.substr(0, equals);
        const auto kept = kept_switch(provider, name);
        if (!kept) return true;
        if (equals != std::string_view::npos) {
            if (!kept->takes_value) return true;
            continue;
        }
        // A value is a plain word of its own; another switch in its place would be read as one.
        if (kept->takes_value && (++i == words.size() || core::is_option_like(words[i]))) return true;
    }
    return false;
}

// Blocks until ask_person returns. Only a yes, or the setting turned off, gives none; all other
// answers end in a failure.
std::optional<ToolFailure> confirm_bypass(const startup::AppState& state, const BypassRequest& request,
                                          const std::shared_ptr<const core::CancelSignal>& abandoned) {
    if (confirmation_off(state)) return std::nullopt;
    const std::string switches = fmt::format("{}", fmt::join(request.cli_args, " "));
    // The prompt is only shown in the dialog, so it is shortened, by a function that cuts on UTF-8
    // bounds; an absent prompt is sent as null.
    const auto prompt = request.prompt ? nlohmann::json(std::string(core::utf8_prefix(*request.prompt, limits::kBypassPromptChars)))
                                       : nlohmann::json(nullptr);
    PersonQuestion question{kConfirmBypassEvent,
                            {{"tool", request.tool},
                             {"providerId", request.provider},
                             {"projectPath", request.project_path},
                             {"cliArgs", request.cli_args},
                             {"prompt", prompt},
                             {"callerSessionId", request.caller_session_id ? nlohmann::json(*request.caller_session_id)
                                                                           : nlohmann::json(nullptr)}},
                            request.caller_session_id.value_or("")};
    const auto reply = ask_person(std::move(question), abandoned);
    switch (reply.answer) {
    case PersonAnswer::yes:
        core::log::info(kLogTarget, "[mcp] 用户确认了 {} 以开关（{}）启动 {}", request.tool, switches, request.provider);
        return std::nullopt;
    case PersonAnswer::no:
        return refused(fmt::format("用户在 Tarnlex 窗口里拒绝了以这些开关（{}）启动 {}。不带开关即按正常审批模式启动。", switches,
                                   request.provider));
    // A timeout and a caller gone away share this answer, and both count as a refusal.
    case PersonAnswer::unanswered:
        return refused(fmt::format("等待用户在 Tarnlex 窗口里确认开关（{}）启动 {} 超时或调用方已断开，未启动。", switches,
                                   request.provider));
    case PersonAnswer::busy:
        return refused("本会话已有一个等待用户在 Tarnlex 窗口里回答的问题，等它答完再试");
    case PersonAnswer::crowded:
        return refused("已有太多等待用户确认的请求，稍后再试");
    case PersonAnswer::no_page:
        return refused(fmt::format("{} 要以这些开关（{}）启动 {}，需要用户在 Tarnlex 窗口里确认，但主窗口未就绪。"
                                   "不带这些开关即按工具的正常审批模式启动。",
                                   request.tool, switches, request.provider));
    case PersonAnswer::failed:
        // Leaves the switch for the plain error below: a question that could not be sent is a
        // fault of the host, not a denial by the user.
        break;
    }
    return ToolFailure{kind::kError, fmt::format("emit 失败: {}", reply.detail)};
}

}  // namespace tarnlex::mcp_host
