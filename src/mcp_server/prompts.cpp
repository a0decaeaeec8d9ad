/*
 * Holds the ready-made prompts a client can list and fetch, and fills them with the client's
 * arguments. One table drives both calls: prompt_list shows each prompt's name, description and
 * arguments, while prompt_text finds a prompt by name, collects usable values or their fallbacks,
 * and lets the prompt's build function put them into its template. Two prompts first choose a
 * sentence by whether a project path was given and insert it as an extra value. The texts only
 * instruct the client's model to call tools; no tool is called here.
 */
#include "mcp_server/prompts.h"

#include <map>
#include <string_view>
#include <vector>

#include "core/record_json.h"
#include "core/text.h"

namespace tarnlex::mcp_server {

namespace {

using nlohmann::json;

// The texts name the tools' arguments as the tools declare them (project_path, page_size).
constexpr std::string_view kResumeLast =
    "请用 tarnlex 工具帮我快速回忆最近的工作上下文。按顺序：\n\n1. `recent_projects(limit={limit})` 取最近开过的项目\n2. 对每个项目调 `list_sessions(project_path=..., limit=3)` 拿 top 3 会话\n3. 用 markdown 列表汇总：「项目 → 会话标题 / 模型 / 最近一句话」\n\n不要 get_session 拉完整对话（费 token）；汇总后问我「想看哪个会话详情？」";
// Has no placeholder, so its build function copies it without a call to fill.
constexpr std::string_view kCostThisWeek =
    "请用 tarnlex 工具分析我本周的 token 消费。按顺序：\n\n1. `token_stats()` 取总览（input/output/cache + cost + 按模型分布）\n2. `dashboard_summary()` 取会话数趋势\n\n分析重点：\n- top 3 最贵项目，分别花了多少美元？\n- 各模型占比；Opus 用得是否过多（最贵）？\n- cache token 比例（高 = 复用 prompt 节省了 cost）\n- 给 3 条具体可执行的省钱建议（如「X 项目下次换 Sonnet」）";
constexpr std::string_view kFindSnippet =
    "请用 tarnlex 工具找跟「{keyword}」相关的 snippet：\n\n1. `list_snippets()` 列所有 snippet 头部\n2. 自己过滤 title / category 含「{keyword}」的（不区分大小写）\n3. 命中 ≤3 条：直接 `get_snippet(id)` 取每条完整 content 一并展示\n4. 命中 >3 条：先列名称问我选哪个再 get_snippet\n5. 完全没命中：告诉我「没找到，要不要我帮你 save_snippet 新建一个？」";
constexpr std::string_view kSwitchProfile =
    "请帮我切换 API Profile 到「{name}」：\n\n1. `list_api_profiles()` 列所有 profile（不返 apiKey，安全）\n2. 找 name 含「{name}」的 profile（不区分大小写；按 model 名也算匹配）\n3. 0 个匹配 → 把所有 profile 列给我看，问我「你想切到哪个？」\n4. 1 个匹配 → 报告「找到 'X'，模型 Y，确认切换吗？」等我说「好」再调 `switch_api_profile(id)`\n5. 多个匹配 → 列出选项让我选\n\n**切完后告诉我**「DB 已切；OAuth envelope 重建需要你在 Tarnlex UI 再点一次（GUI 路径处理 auth.json 还原）」";
constexpr std::string_view kProjectSummary =
    "请总结项目「{project_path}」的最近活动：\n\n1. `list_sessions(project_path=\"{project_path}\", limit=10)` 拿最近 10 个会话\n2. `list_memories(project_path=\"{project_path}\", limit=20)` 拿项目记忆\n3. 输出按时间倒序的 markdown 列表：\n- 会话部分：标题 + 模型 + 收藏标记\n- 记忆部分：title + category + tags + isAuto（区分用户手写 vs AI 沉淀）\n4. 末尾给一句「整体看，这个项目最近主要在做 X」的判断\n\n不调 token_stats（项目费用太细，AI 自己读会话标题就能判断关注度）。";
// Either this or kRecallAnywhere becomes the {scope} of kRecallExperience. It has a placeholder of
// its own and so must be filled before it is inserted.
constexpr std::string_view kRecallScoped =
    "`list_memories(project_path=\"{project_path}\", limit=30)`";
constexpr std::string_view kRecallAnywhere =
    "对几个最相关项目分别 `list_memories(project_path=…)`（先用 recent_projects 拿候选）";
constexpr std::string_view kRecallExperience =
    "我想回忆一下「{topic}」以前是怎么处理的。请**严格按下面的分级顺序**做，每一级够用就停，别一上来就读正文（费 token）：\n\n**第 1 级 · 记忆（最省，优先）**：{scope}，挑 title/tags 跟「{topic}」相关的，命中就 AI 自己读条目内容（list 返回已含摘要级信息）。够回答就直接答，并标注「来自项目记忆」。\n\n**第 2 级 · 会话元数据（便宜）**：第 1 级不够 → `search_sessions(query=\"{topic}\", limit=15)`，按 title / projectPath / 命中片段挑出最相关的 1-3 个会话 id。\n\n**第 3 级 · 正文片段（按需，最贵）**：确实需要细节 → 对挑出的会话调 `read_session_transcript(id=…, grep=\"{topic}\")` 只取命中片段；还不够再 `read_session_transcript(id=…, page=N)` 翻页。**最多读 2 个会话**，别全翻。\n\n最后输出：「针对『{topic}』，我找到的经验是 …（要点） / 来源：记忆 X 条 + 会话 Y 个」。如果三级都没找到，老实说「没有相关历史经验」，别编。";
// The limit and the project path occur several times; fill replaces every occurrence, so the
// number of sessions agrees in the call and in the sentence around it.
constexpr std::string_view kDistillExperience =
    "请帮我把项目「{project_path}」的历史会话提炼成可复用的项目记忆。**这会读会话正文，费 token，所以严格限量**：\n\n1. `list_sessions(project_path=\"{project_path}\", limit={limit})` 拿最近 {limit} 个会话（只处理这些，别扩量）。\n2. 先 `list_memories(project_path=\"{project_path}\")` 看已有哪些记忆，**避免重复沉淀**。\n3. 对每个会话：`read_session_transcript(id=…, page_size=40)` 读前若干条（一般首页够判断主题；真的长再翻 1 页）。判断这个会话**解决了什么值得记的问题**（踩坑/决策/可复用方案）。\n4. 值得记的 → `add_memory(project_path=\"{project_path}\", title=\"一句话主题\", content=\"问题→怎么解决→教训/可复用点\", category=\"summary|bug|decision|pattern\", tags=\"逗号分隔\")`。**一个会话最多沉淀 1-2 条**，宁缺毋滥；纯闲聊/没结论的会话直接跳过。\n5. 全部处理完，汇报：「扫了 N 个会话，新增 M 条记忆（列 title），跳过 K 个（无值得记的）」。\n\n注意：content 要精炼（几句话），不要把整段对话粘进去 —— 记忆是「提炼」不是「存档」。";
// Becomes the {workdir} of kSpawnAgents when a project path was given; kSpawnNoWorkdir takes its
// place otherwise.
constexpr std::string_view kSpawnWorkdir =
    "工作目录基准 = 「{project_path}」（子模块在子目录就用对应子目录的绝对路径）。";
constexpr std::string_view kSpawnNoWorkdir =
    "未指定项目路径 → 用你当前工作目录作基准；不确定就先问我。";
constexpr std::string_view kSpawnAgents =
    "我要【并行开多个自主会话】，每个会话各自跑一个任务。任务清单：\n「{tasks}」\n\n{workdir}\n\n请按下面做：\n\n1. **拆解**：把任务清单拆成 N 个独立子任务，每个给出 ① 工作目录绝对路径 ② 一段**自包含**的提示词（会话拿到后会自动执行，所以要写清目标 + 约束 + 完成标准，别依赖当前对话上下文）。\n2. **确认**：把「N 个会话 → 各自目录 + 提示词摘要」列成表给我看一眼。若拆解有歧义（目录不明 / 粒度不清）**先问我**，别瞎开。\n3. **开跑**：对每个子任务调 `start_agent_session(project_path=…, prompt=…)`（默认全自动：会开新 Tab、启 CLI、就绪后自动喂提示词跑到底）。要指定工具/模型时带 `provider_id` / `model`。\n4. **汇报**：列出每个调用的返回（started / title / providerId）。若某个 `started=false` 说明 Tarnlex 主窗口没开，提醒我。\n\n⚠️ 全自动会话会自动批准文件改动/命令，只对可信任务用。开完后看进展：`list_sessions(project_path=…)` 找会话 + `read_session_transcript(id=…)` 读它干到哪了。\n\n🔴 **拆解时先看这些任务会不会改到同一个仓库**：并行改同一个 git 仓库的多个会话会互相卷进对方的改动（共用 index 与编译产物）。若发现有两个以上子任务要改同一个仓库，**在第 2 步就告诉我**，建议我改成串行、或按仓库分组分批开。只读类任务（调研 / 出方案 / 审计）没有这个问题，尽管并行。";

// Stands in for a required argument that came without a value: the prompt is still built, and the
// gap is visible in its text instead of an error.
constexpr std::string_view kUnfilled = "<未填>";

struct PromptArg {
    std::string_view name;
    bool required;
    std::string_view description;
    // Empty means that the argument stays out of the values altogether, which a build function can
    // test with contains.
    std::string_view fallback;  // put in place of an argument without a value
};

// Names the members written to JSON; the pointer only selects the overload by type. The fallback
// is left out, so a client learns a default only from the description.
constexpr auto fields_of(const PromptArg*) {
    return std::tuple{core::field("name", &PromptArg::name), core::field("description", &PromptArg::description),
                      core::field("required", &PromptArg::required)};
}

using Values = std::map<std::string_view, std::string>;

// The names and texts are views of string literals, which live as long as the program. The build
// member is a plain function pointer, so a lambda in the table cannot capture anything.
struct Prompt {
    std::string_view name;
    std::string_view description;
    std::vector<PromptArg> args;
    std::string (*build)(const Values&);
};

// Each {name} of the template replaced by its value, once, left to right: a value is never
// read again for placeholders.
std::string fill(std::string_view tmpl, const Values& values) {
    std::string out;
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        std::size_t open = tmpl.find('{', pos);
        // With no opening brace left there is no closing one to look for; either way npos ends the
        // loop and the tail is copied below.
        std::size_t close = open == std::string_view::npos ? open : tmpl.find('}', open);
        if (close == std::string_view::npos) break;
        out.append(tmpl, pos, open - pos);
        // The name is what lies between the braces. With limit set to "7", "limit={limit})" gives
        // "limit=7)". A brace in a template's plain text would pair with the next closing one and
        // swallow a placeholder between them, so templates should hold no other braces.
        auto it = values.find(tmpl.substr(open + 1, close - open - 1));
        if (it != values.end()) out += it->second;
        else out.append(tmpl, open, close - open + 1);
        // Continues after the closing brace in the template, not in the output. This is why a
        // value such as "{topic}" is inserted as it stands and not replaced in turn.
        pos = close + 1;
    }
    // Copies what follows the last placeholder, including an opening brace that is never closed;
    // it is empty when the template ended with a placeholder.
    out.append(tmpl.substr(std::min(pos, tmpl.size())));
    return out;
}

// Built at the first call and then shared by the listing and the lookup. The names inside braces
// in a template must equal an argument's name here or a key its build function adds, otherwise the
// placeholder stays in the text.
const std::vector<Prompt>& prompt_table() {
    static const std::vector<Prompt> table = {
        {"resume-last",
         "恢复上次会话上下文 —— 找最近活跃的 N 个会话，给我用一句话总结每个",
         {{"limit", false, "返回会话数（默认 5）", "5"}},
         [](const Values& v) { return fill(kResumeLast, v); }},
        {"cost-this-week", "本周 token 费用分析 + 给优化建议", {}, [](const Values&) { return std::string(kCostThisWeek); }},
        {"find-snippet",
         "按关键词找 snippet（先列后取详情）",
         {{"keyword", true, "snippet title / category 关键词", kUnfilled}},
         [](const Values& v) { return fill(kFindSnippet, v); }},
        {"switch-profile",
         "切换 API Profile（按名字模糊匹配）",
         {{"name", true, "目标 profile 名字片段（如 'sonnet' / '生产'）", kUnfilled}},
         [](const Values& v) { return fill(kSwitchProfile, v); }},
        {"project-summary",
         "某项目最近活动总结（会话 + 记忆）",
         {{"project_path", true, "项目绝对路径", kUnfilled}},
         [](const Values& v) { return fill(kProjectSummary, v); }},
        {"recall-experience",
         "回忆「以前怎么解决类似问题」—— 分级检索（先记忆、再会话元数据、最后正文片段），token 可控",
         {{"topic", true, "要回忆的主题 / 问题关键词（如 'oauth 刷新' / 'pty 卡死'）", kUnfilled},
          {"project_path", false, "限定项目绝对路径（省略 = 跨项目全局找）", {}}},
         [](const Values& v) {
             // A copy, because the values arrive const and the chosen sentence has to be added
             // under a key of its own.
             Values all = v;
             // The project path has an empty fallback, so contains is true only if the client gave
             // a usable one. A fallback text there would make the search across projects
             // unreachable.
             all["scope"] = v.contains("project_path") ? fill(kRecallScoped, v) : std::string(kRecallAnywhere);
             return fill(kRecallExperience, all);
         }},
        {"distill-experience",
         "把历史会话提炼成项目记忆（解决经验库冷启动）—— 扫会话 → 读正文 → add_memory 沉淀",
         {{"project_path", true, "要提炼的项目绝对路径", kUnfilled},
          {"limit", false, "最多处理几个会话（默认 5，建议别一次太多，费 token）", "5"}},
         [](const Values& v) { return fill(kDistillExperience, v); }},
        {"spawn-agents",
         "并行开多个自主会话，每个跑一个模块/任务 —— 拆解任务后多次 start_agent_session",
         {{"tasks", true, "要并行处理的任务清单（自由文本，用 / 或换行分隔，如 '前端登录页 / 后端用户API / 移动端首页'）",
           kUnfilled},
          {"project_path", false, "项目根目录绝对路径（各任务的工作目录基准；省略 = 用你当前工作目录）", {}}},
         [](const Values& v) {
             Values all = v;
             // The same choice as for the recall prompt: "/home/me/app" yields the sentence naming
             // that directory, no path the one telling the model to use its current directory.
             all["workdir"] = v.contains("project_path") ? fill(kSpawnWorkdir, v) : std::string(kSpawnNoWorkdir);
             return fill(kSpawnAgents, all);
         }},
    };
    return table;
}

// Only a string with something besides white space is a value; it is taken unchanged.
std::optional<std::string> value_of(const json& arguments, std::string_view key) {
    // Arguments left out altogether may arrive as null; that counts as no values, not as a
    // failure.
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find(key);
    // A number is no value either: {"limit": 7} falls back to "5", while {"limit": "7"} gives 7.
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    // Trimmed only for the test, so white space around a real value survives, and a string of
    // nothing but white space gets the fallback.
    if (core::trim_unicode(text).empty()) return std::nullopt;
    return text;
}

// A prompt as `prompts/list` names it; a prompt without arguments has no `arguments` member.
struct PromptEntry {
    std::string_view name;
    std::string_view description;
    // Optional and not just an empty list, because only an absent value drops the member from the
    // JSON.
    std::optional<std::vector<PromptArg>> arguments;
};
constexpr auto fields_of(const PromptEntry*) {
    return std::tuple{core::field("name", &PromptEntry::name), core::field("description", &PromptEntry::description),
                      core::field("arguments", &PromptEntry::arguments).absent_omitted()};
}

}  // namespace

// Writes the prompts in table order. The argument lists are copied into each entry, so the shared
// table is untouched.
json prompt_list() {
    json list = json::array();
    for (const auto& p : prompt_table())
        list.push_back(core::json_value<json>(
            PromptEntry{p.name, p.description, p.args.empty() ? std::nullopt : std::optional(p.args)}));
    return list;
}

// Gives the filled text, or an error message for a name not in the table; the name must match
// exactly. Missing arguments are never an error.
std::expected<std::string, std::string> prompt_text(const std::string& name, const json& arguments) {
    for (const auto& prompt : prompt_table()) {
        if (prompt.name != name) continue;
        Values values;
        // Only declared arguments are looked up, so an extra one from the client, "scope" for
        // instance, has no effect. The keys are views into the static table and stay valid while
        // the map is in use.
        for (const auto& arg : prompt.args) {
            if (auto value = value_of(arguments, arg.name)) values[arg.name] = std::move(*value);
            else if (!arg.fallback.empty()) values[arg.name] = std::string(arg.fallback);
        }
        return prompt.build(values);
    }
    // Reached only when no name matched, as a match returns from inside the loop.
    return std::unexpected("未知 prompt: " + name);
}

}  // namespace tarnlex::mcp_server
