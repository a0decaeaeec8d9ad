/*
 * Runs a command-line agent once over a diff and turns its answer into commit suggestions.
 * generate_commit_message leads: it writes the diff to a patch file, builds the prompt, command
 * line and environment for the chosen tool, runs the child in the project folder and passes the
 * trimmed answer to the parser. commit_context wraps the database lookups as callbacks, so the
 * steps after it never touch the database directly. CommitRuns stands beside this path as a locked
 * table of cancel signals; stopping works only if the signal listed there is also the one put in
 * the context before the run starts.
 */
#include "headless/commit_message.h"

#include <fmt/format.h>

#include "api_config/profile_store.h"
#include "api_config/provider_env.h"
#include "core/agent_tools.h"
#include "core/home_dir.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/say.h"
#include "core/text.h"
#include "database/database.h"
#include "database/settings.h"
#include "files/framework.h"
#include "headless/limits.h"
#include "providers/kimi_code/kimi_code_provider.h"
#include "proxies/proxy_env.h"
#include "workspace/tool_paths.h"

namespace tarnlex::headless {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCommitTarget = "tarnlex_lib::commands::git";
// A stuck tool is ended rather than waited for for ever.
constexpr std::chrono::minutes kCommitRunLimit{30};

// A raw string, so the \n in the samples reaches the model as a backslash and an n, the JSON
// escape, and not as a line break. A closing parenthesis followed by a double quote inside the
// text would end the literal early.
constexpr std::string_view kInstructions = R"(⚠️ 严格 JSON-only 模式 ⚠️

你的整个回复**必须且只能是一个合法 JSON 对象**。
- 第一个字符必须是 `{`
- 最后一个字符必须是 `}`
- **严禁** 在 JSON 前/后添加任何文字、解释、问候
- **严禁** 用 markdown 代码块（``` 或 ```json）包裹 JSON
- 如果违反上述任何一条，整个响应都将被视为失败

## 任务
请阅读 patch 文件的 diff 内容，分析改动语义，按"独立功能"拆成多个 commit 建议，输出如下 JSON：

## JSON Schema（严格遵守字段名）
{
  "commits": [
    {
      "files": ["相对路径1", "相对路径2"],
      "message": "type(scope): subject\n\nbody（可选）"
    }
  ]
}

## 完整示例（你必须模仿这种纯 JSON 结构）
输入 diff 同时改了 src/components/DailyPanel.tsx（新增视图）和 src/components/AiWriteMenu.tsx（修 bug）→ 输出：
{"commits":[{"files":["src/components/DailyPanel.tsx"],"message":"feat(daily): 新增「全部」视图\n\n按年月折叠展示所有日记，模式持久化到 localStorage"},{"files":["src/components/AiWriteMenu.tsx"],"message":"fix(editor): 修复拖选期间 sticky bar 抖动\n\n忽略 selectionUpdate 直到 mouseup"}]}

## 拆分规则（极其重要）
- diff 涉及 **多个互不相关的功能/模块** → 必须在 commits[] 输出**多个元素**，每个对应一个功能
- 单一连贯改动（同一个 bug 修了 5 个相关文件）→ 输出 1 个元素
- **严禁** 把多个独立功能塞同一 message（不要 `(a,b)` 多 scope，不要正文里 +号 列两件事）
- files 数组必须从 patch 的 `diff --git a/<path>` 行精确提取，路径用正斜杠 /

## 每个 message 的 Conventional Commits 规范
- 首行：type(scope): subject
- type 9 选 1：feat / fix / refactor / perf / docs / style / test / chore / build
- scope **单选**：core / react / shell / caps / deps / workspace / commit / sidebar / editor / diff / statusbar / titlebar / daily / business 等
- 严禁多 scope（不要逗号/斜杠/加号）；不合适就省略 () 直接 `type: subject`
- subject ≤ 50 字符，祈使句动词开头，句末无句号
- body（可选）：JSON 字符串里用 \n 字符表示换行；每行 ≤ 72 字符

## 再次强调输出格式
- **不要** 在 JSON 外加任何文字（哪怕是"以下是 JSON："这种）
- **不要** 用 markdown 代码块包裹
- 第一个字符 = `{`，最后一个字符 = `}`)";

// Appended straight after kInstructions, which ends without a line break, so the blank lines at
// the start keep the two apart. It puts a platform prefix ahead of the type(scope) first line
// asked for there.
constexpr std::string_view kSelvoRules = R"(

【selvo-plus-uniapp 专属规则（嵌入每个 message 首行前）】
▸ 每个 commit 的 message 首行必须前置「平台前缀 + 空格」：
- 文件全在 selvo-*/        → 前缀 `后端 `
- 文件全在 plus-ui/        → 前缀 `前端 `
- 文件全在 plus-uniapp/|plus-app/ → 前缀 `移动端 `
- 跨两端 → `后端&前端 ` / `后端&移动端 ` / `前端&移动端 `
- 跨三端 → `全栈 `
▸ 示例：`后端 feat(business): 新增优惠券管理`)";

// The longest prefix of at most n bytes that does not split a UTF-8 character.
std::string_view utf8_prefix(std::string_view s, std::size_t n) {
    // The early return also keeps s[n] in range for the loop, which steps back while the byte at
    // the cut is a continuation byte. With a three-byte character at bytes 9 to 11 and n = 10, the
    // cut moves to 9 and the whole character is left out.
    if (s.size() <= n) return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// Removes the patch file on every path out of the run.
struct PatchRemover {
    fs::path path;
    ~PatchRemover() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// Names the variable that carries the API key. An empty name means the tool has none here, and
// commit_env then leaves the key out.
std::string key_env_for(const std::string& tool, const api_config::ApiProfile& p) {
    if (tool == core::kClaudeCode) return p.key_auth_type == "auth_token" ? "ANTHROPIC_AUTH_TOKEN" : "ANTHROPIC_API_KEY";
    if (tool == core::kCodex) return "OPENAI_API_KEY";
    if (tool == core::kGemini) return "GEMINI_API_KEY";
    if (tool == core::kOpenCode) return std::string(api_config::provider_key_env(p.provider));
    return {};
}

std::string base_url_env_for(const std::string& tool, const api_config::ApiProfile& p) {
    if (tool == core::kClaudeCode) return "ANTHROPIC_BASE_URL";
    if (tool == core::kCodex) return "OPENAI_BASE_URL";
    if (tool == core::kGemini) return "GOOGLE_GEMINI_BASE_URL";
    if (tool != core::kOpenCode) return {};
    // Only google and gemini differ from what the fallback below would build; the other entries
    // match it.
    static const std::map<std::string, std::string> kKnown = {
        {"anthropic", "ANTHROPIC_BASE_URL"}, {"openai", "OPENAI_BASE_URL"}, {"google", "GOOGLE_GEMINI_BASE_URL"},
        {"gemini", "GOOGLE_GEMINI_BASE_URL"}, {"deepseek", "DEEPSEEK_BASE_URL"}, {"groq", "GROQ_BASE_URL"},
        {"xai", "XAI_BASE_URL"}};
    if (auto it = kKnown.find(p.provider); it != kKnown.end()) return it->second;
    // A provider outside the table gets a name built from its id: "my-llm" becomes
    // MY_LLM_BASE_URL.
    std::string name = core::unicode_upper(p.provider);
    std::replace(name.begin(), name.end(), '-', '_');
    return name + "_BASE_URL";
}

}  // namespace

// Each callback holds its own share of the database pointer, so the database stays alive as long
// as the context does. The cancel signal is left unset, and a caller that wants to stop the run
// must fill it in.
CommitMessageContext commit_context(std::shared_ptr<database::Database> db, fs::path claude_config_dir) {
    CommitMessageContext ctx;
    ctx.claude_config_dir = std::move(claude_config_dir);
    ctx.find_profile = [db](const std::string& id) -> std::optional<api_config::ApiProfile> {
        auto profile = api_config::get_profile(*db, id);
        if (!profile) return std::nullopt;
        return *profile;
    };
    // The settings are read when the callback is called, not when the context is built, so a later
    // change still reaches the next run.
    ctx.settings_proxy_env = [db]() -> core::EnvMap {
        auto settings = database::get_all_settings(*db, db->read());
        if (!settings) return {};
        return proxies::proxy_env_vars(*settings);
    };
    ctx.tool_proxy_env = [db](const std::string& tool) { return proxies::tool_launch_proxy_env(*db, tool); };
    return ctx;
}

std::string commit_prompt(const std::string& provider, const std::string& patch_path, const std::string& diff_text,
                          const std::optional<std::string>& user_prefix, bool selvo_rules) {
    std::string instructions(kInstructions);
    // A prefix of nothing but white space counts as absent.
    if (user_prefix && !core::trim_unicode(*user_prefix).empty())
        instructions += "\n\n用户已经写的开头（请尽量延续这个语气/方向）：\n" + core::trim_unicode(*user_prefix);
    if (selvo_rules) instructions += kSelvoRules;
    // Here the diff travels inside the prompt, which commit_command passes as a single argument.
    // Operating systems limit the length of arguments, so the diff has to be bounded; patch_path
    // goes unused in this branch.
    if (provider == core::kGemini) {
        std::string diff(utf8_prefix(diff_text, limits::kInlineDiffBytes));
        if (diff.size() < diff_text.size())
            diff += fmt::format("\n\n... [diff 过长，已截断 {} 字符]", diff_text.size() - limits::kInlineDiffBytes);
        return "请根据下面这段 git diff 生成 Conventional Commits 规范的中文提交消息。\n" + instructions +
               "\n\n=== git diff ===\n" + diff + "\n=== end ===";
    }
    return "请用 Read 工具读取 " + patch_path +
           " 这个 patch 文件的内容，然后根据 diff 内容生成符合 Conventional Commits 规范的中文提交消息。\n" + instructions;
}

// Picks the program, its arguments and how its output is to be read: plain text for Codex and
// Gemini, events for the rest. An id that matches no branch falls through to the claude command,
// which is also how "claude-code" and "claude" get there.
sessions::AgentRun commit_command(const std::string& provider, const std::string& prompt) {
    using sessions::AgentOutput;
    auto run = [](std::string program, std::initializer_list<std::string> args, AgentOutput output) {
        sessions::AgentRun r{core::hidden_command(std::move(program)), output};
        for (const auto& a : args) r.command.arg(a);
        return r;
    };
    if (provider == core::kCodex)
        return run("codex", {"exec", "--skip-git-repo-check", "--sandbox", "read-only", prompt}, AgentOutput::Plain);
    if (provider == core::kGemini) return run("gemini", {"-p", prompt}, AgentOutput::Plain);
    if (provider == core::kGrok) {
        // Without an installed path the bare name is used, leaving it to the program search to
        // find it.
        auto installed = workspace::grok_installed_executable();
        return run(installed ? installed->string() : "grok", {"-p", prompt}, AgentOutput::Events);
    }
    if (provider == core::kKimiCode) return run(providers::kimi_code::resolve_executable(), {"-p", prompt}, AgentOutput::Events);
    // The provider id doubles as the program name here, so changing either id would also change
    // what is launched.
    if (provider == core::kCodeBuddy || provider == core::kPi) return run(provider, {"-p", prompt}, AgentOutput::Events);
    // "--allowedTools" takes a list, so it comes before the options that end it.
    return run("claude", {"--allowedTools", "Read", "-p", "--verbose", "--output-format", "stream-json", prompt},
               AgentOutput::Events);
}

core::EnvMap commit_env(const CommitMessageContext& ctx, const std::string& provider,
                        const std::optional<std::string>& profile_id) {
    core::EnvMap env;
    if (provider == core::kClaudeCode || provider == "claude") env["CLAUDE_CONFIG_DIR"] = ctx.claude_config_dir.string();
    // The key and address lookups know only the "claude-code" id, so the short alias is mapped to
    // it first.
    const std::string tool = provider == "claude" ? std::string(core::kClaudeCode) : provider;
    std::optional<api_config::ApiProfile> profile;
    if (profile_id && !profile_id->empty() && ctx.find_profile) profile = ctx.find_profile(*profile_id);
    // The two proxy sources exclude each other: without a profile the tool's own proxy variables
    // apply, with one the network settings are used, and only if the profile asks for a proxy. An
    // id that finds no profile is treated like no id at all.
    if (!profile) {
        if (ctx.tool_proxy_env)
            for (auto& [k, v] : ctx.tool_proxy_env(tool)) env[k] = v;
        return env;
    }
    // Other kinds of login add no key or address but still reach the proxy step. For Claude Code
    // with key_auth_type "auth_token", the key lands in ANTHROPIC_AUTH_TOKEN; any other value
    // selects ANTHROPIC_API_KEY.
    if (profile->auth_type == "api_key") {
        auto key = key_env_for(tool, *profile);
        auto url = base_url_env_for(tool, *profile);
        if (!key.empty() && !profile->api_key.empty()) env[key] = profile->api_key;
        if (!url.empty() && !profile->base_url.empty()) env[url] = profile->base_url;
    }
    if (profile->use_proxy && ctx.settings_proxy_env)
        for (auto& [k, v] : ctx.settings_proxy_env()) env[k] = v;
    return env;
}

// Lists a fresh signal under the project path. The table is held by reference, so the CommitRuns
// must outlive its runs.
CommitRuns::Run::Run(CommitRuns& runs, std::string project_path)
    : runs_(runs), project_path_(std::move(project_path)), signal_(std::make_shared<core::CancelSignal>()) {
    std::lock_guard lock(runs_.mu_);
    runs_.runs_.emplace(project_path_, signal_);
}

// Several runs may share one project path, so the entry is found by its signal and not by the path
// alone; erasing by path would unlist the others too. The loop is left right after the erase, as
// the iterator is no longer valid.
CommitRuns::Run::~Run() {
    std::lock_guard lock(runs_.mu_);
    auto [from, to] = runs_.runs_.equal_range(project_path_);
    for (auto it = from; it != to; ++it)
        if (it->second == signal_) {
            runs_.runs_.erase(it);
            return;
        }
}

bool CommitRuns::stop(const std::string& project_path) {
    std::lock_guard lock(mu_);
    auto [from, to] = runs_.equal_range(project_path);
    // Only signals the runs. Each entry stays until its Run is destroyed, so a second call before
    // that returns true again.
    for (auto it = from; it != to; ++it) it->second->cancel();
    return from != to;
}

Fallible<git::CommitSuggestion> generate_commit_message(const CommitMessageContext& ctx, const CommitMessageRequest& req) {
    const std::string provider = req.provider_id.value_or(std::string(core::kClaudeCode));
    // A blank diff is refused before a file is written or a process started.
    if (core::trim_unicode(core::lossy_utf8(req.diff_text)).empty())
        return std::unexpected(core::say("headless.diff_empty", "diff 为空，无可生成的提交内容"));
    // The per-user private folder: the diff may hold anyone's code and must not be readable
    // or replaceable by another user of the machine.
    auto dir = core::private_temp_subdir("tarnlex-commit");
    if (!dir) return std::unexpected(core::say("headless.temp_dir_uncreated", "创建临时目录失败: {cause}", {dir.error()}));
    auto patch = core::write_private_temp_file(*dir, "diff-", ".patch", req.diff_text);
    if (!patch) return std::unexpected(core::say("headless.patch_unwritten", "写 patch 临时文件失败: {cause}", {patch.error()}));
    // Declared before anything else can return, so the later failures remove the file too. It must
    // live past run_agent, because the child reads the patch while it runs.
    PatchRemover remover{*patch};

    auto framework = files::detect_framework(req.project_path);
    bool selvo = framework && framework->id == "selvo-plus-uniapp";
    // Records the length of the diff, not its text.
    core::log::info(kCommitTarget, "[AI commit] provider={}, patch_file={}, diff_len={}, framework={}", provider,
                    patch->string(), req.diff_text.size(),
                    framework ? fmt::format("FrameworkInfo {{ id: {}, name: {} }}", framework->id, framework->name)
                              : std::string("None"));

    auto run = commit_command(provider, commit_prompt(provider, patch->string(), req.diff_text, req.user_prefix, selvo));
    run.command.cwd = req.project_path;
    run.command.cancel = ctx.cancel;
    for (auto& [k, v] : commit_env(ctx, provider, req.profile_id)) run.command.env[k] = v;

    auto outcome = sessions::run_agent(run, sessions::AssistantText::Replace, kCommitRunLimit, ctx.on_chunk);
    // A failed start is told apart first because it carries a reason to show; the remaining errors
    // are reported as missing output.
    if (!outcome && outcome.error().spawn_failed)
        return std::unexpected(core::say("headless.cli_unstarted", "启动 {tool} CLI 失败: {reason}", {provider, outcome.error().reason}));
    if (!outcome) return std::unexpected(core::say("sessions.memory_no_output", "无法获取 CLI 输出流"));
    // Checked before the exit status, since a child killed on request would otherwise be reported
    // as a CLI failure.
    if (outcome->stopped) {
        core::log::info(kCommitTarget, "[AI commit] provider={} 的生成被用户停止", provider);
        return std::unexpected(std::string(kCommitStoppedText));
    }
    const std::string errors = core::trim_unicode(core::lossy_utf8(outcome->stderr_text));
    // A missing status counts as a failure, like a non-zero code.
    if (!outcome->status || outcome->status->code != 0) {
        // An ordinary exit with code 2 gives "2"; a child ended by a signal, or one without a
        // status, gives "signal".
        std::string code = outcome->status && outcome->status->signal == 0 ? std::to_string(outcome->status->code)
                                                                            : std::string("signal");
        std::string message;
        // The most telling source wins: error output, then the partial answer cut on a character
        // boundary, then a list of likely causes. With both error output and half an answer, only
        // the error output is shown.
        if (!errors.empty()) message = core::say("headless.cli_failed", "{tool} CLI 失败 (exit={code}): {reason}", {provider, code, errors});
        else if (!core::trim_unicode(outcome->text).empty())
            message = core::say("headless.cli_failed_partial", "{tool} CLI 失败 (exit={code})，部分输出：{output}",
                                {provider, code, utf8_prefix(outcome->text, limits::kPartialAnswerBytes)});
        else
            message = core::say(
                "headless.cli_failed_silent",
                "{tool} CLI 失败 (exit={code})，无任何输出。可能原因：\n1) CLI 未安装或不在 PATH（在主窗口设置 → Provider "
                "查看检测结果）\n2) 未完成认证（需要先在主窗口跑一次会话登录）\n3) 网络代理问题（设置 → 网络 → {proxy_tool} "
                "启用代理）",
                {provider, code, provider});
        core::log::error(kCommitTarget, "[AI commit] {}", message);
        return std::unexpected(message);
    }
    auto raw = core::trim_unicode(outcome->text);
    // An exit code of 0 is not enough: a blank answer is still a failure, and the error output,
    // which may be empty, goes into the message.
    if (raw.empty()) return std::unexpected(core::say("headless.cli_empty", "{tool} CLI 退出 0 但未生成任何内容（stderr: {reason}）", {provider, errors}));
    return git::parse_commit_suggestion(raw);
}

}  // namespace tarnlex::headless
