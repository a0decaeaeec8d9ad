/*
 * Registers the snippet, memory, token, dashboard and API profile tools in the catalogue, so that
 * a client can list and call them. Each entry joins a name, a text the client's model reads to
 * choose the tool, the record describing its arguments, and an optional function that turns
 * decoded arguments into the parameters sent on. The records sit in function-local statics because
 * the catalogue gets only their address. Client names are in snake case, and the rename maps give
 * the camel case keys where the two differ.
 */
#include "mcp_server/tool_families.h"

namespace tarnlex::mcp_server {

namespace {

// Built once, at the first call, and kept until the program ends, so the pointer given to the
// catalogue stays valid. Neither field is required: an empty argument object is a complete call.
const Record& list_snippets_record() {
    static const Record record{"ListSnippetsArgs",
                               {{"category", FieldKind::text, false, "按 category 过滤；省略 = 不过滤。"},
                                {"limit", FieldKind::u32, false, "默认 50。"}}};
    return record;
}

const Record& save_snippet_record() {
    // The third value of a field marks it as required: title and content here. The defaults named
    // in the texts are words for the client; the fields carry no default value of their own.
    static const Record record{"SaveSnippetArgs",
                               {{"title", FieldKind::text, true, "snippet 显示标题，必填。"},
                                {"content", FieldKind::text, true, "snippet 内容正文（模板/Prompt 文本），必填。"},
                                {"category", FieldKind::text, false, "分类标签；省略 = \"default\"。"},
                                {"is_template", FieldKind::boolean, false, "是否为模板（含变量占位）；默认 false。"},
                                {"variables", FieldKind::text_list, false, "变量名列表（仅 is_template=true 时有意义）。"}}};
    return record;
}

// The client writes project_path, which kProjectPathKey turns into projectPath; a change of the
// field's name has to be made in that map too.
const Record& list_memories_record() {
    static const Record record{"ListMemoriesArgs",
                               {{"project_path", FieldKind::text, true, "项目绝对路径（必填，需跟 sessions / recent_projects 返回的 projectPath 一致）。"},
                                {"limit", FieldKind::u32, false, "默认 20，最大 200。"}}};
    return record;
}

const Record& add_memory_record() {
    // The categories are named only in the text: the field is plain text, so the record itself
    // does not limit it to them. The tags are one string, "auth,oauth,bug", not a list as the
    // variables of a snippet are.
    static const Record record{"AddMemoryArgs",
                               {{"project_path", FieldKind::text, true, "项目绝对路径（必填）。"},
                                {"title", FieldKind::text, true, "记忆标题，必填。"},
                                {"content", FieldKind::text, true, "记忆正文（markdown 文本），必填。"},
                                {"category", FieldKind::text, false, "分类（summary/decision/architecture/bug/pattern/api/note/other），省略 = \"general\"。"},
                                {"tags", FieldKind::text, false, "逗号分隔的标签字符串（如 \"auth,oauth,bug\"），省略 = \"\"。"}}};
    return record;
}

// The key here is path, not project_path, so this tool needs no rename map. The depth is plain
// text too, its two words given only in the description.
const Record& recall_experience_record() {
    static const Record record{"RecallExperienceArgs",
                               {{"path", FieldKind::text, true, "目标项目根目录绝对路径（须与 Tarnlex 记录的项目路径一致）。"},
                                {"query", FieldKind::text, false, "想回忆的主题 / 关键词；省略 = 列该项目最近的记忆与会话。"},
                                {"depth", FieldKind::text, false, "\"cheap\"（默认，记忆首段 + 会话头）或 \"deep\"（记忆返回更长正文）。"}}};
    return record;
}

// The tools without arguments send an empty object, whatever the client sent.
nlohmann::json no_params(const nlohmann::json&) { return nlohmann::json::object(); }

// Shared by the two memory tools, so both send the project under the same key. It is built during
// static initialisation, so add_knowledge_tools must not be called from another file's static
// initialiser.
const std::map<std::string, std::string> kProjectPathKey = {{"project_path", "projectPath"}};

}  // namespace

// Adds one entry per tool; the order below is the order of the calls to add.
void add_knowledge_tools(Catalogue& catalogue) {
    // The 50 repeats the default promised in the text of the limit field; change both together.
    catalogue.add({"list_snippets",
                   "列代码片段（按 use_count DESC，常用的在前）。返回 { snippets: [{id, title, category, isTemplate, variables, useCount}] }。content 不返回 —— 看到合适的 title 再 get_snippet 取正文。",
                   &list_snippets_record(), params_with(list_snippets_record(), {}, 50)});
    // The single id needs neither a new name nor a default, so the parameter function is left
    // empty.
    catalogue.add({"get_snippet",
                   "取单条 snippet 完整 content + variables 定义。返回 { id, title, content, category, isTemplate, variables, useCount }。",
                   &id_only_record(), {}});
    // Only is_template changes its name; the other four fields have the same name on both sides.
    catalogue.add({"save_snippet",
                   "创建新 snippet（不能更新/删除已有 —— 那是用户主动行为，避免 AI 误删）。返回 { id, title, category, saved: true }。",
                   &save_snippet_record(), params_with(save_snippet_record(), {{"is_template", "isTemplate"}})});
    // no_params makes stray arguments harmless: {"limit": 3} still becomes {}.
    catalogue.add({"token_stats",
                   "返回 token 消费总览：input/output/cache tokens + 美元 cost + top 5 项目按 cost 排 + 按模型分布。AI 用这个回答「我花了多少 token / 哪个项目最贵」。带 60s 缓存，连调多次不重新算。",
                   &no_args_record(), no_params});
    catalogue.add({"dashboard_summary",
                   "返回 dashboard 汇总：今日/本周/本月会话计数 + 连续使用天数 + top 项目 + 总 snippet 数。**不含** token 费用 —— 那走 token_stats。",
                   &no_args_record(), no_params});
    catalogue.add({"list_api_profiles",
                   "列所有 API Profile 头部（id/name/provider/baseUrl/model/isActive/toolId/authType）。**不返 apiKey / oauth payload**（红线，AI 永远拿不到）。AI 用这个回答「我配过哪些 profile」「当前用的哪个」。",
                   &no_args_record(), no_params});
    catalogue.add({"switch_api_profile",
                   "切换活跃的 API Profile（按 id）。改动型操作。注意：只在 DB 层切换，OAuth envelope 重建需要用户在 Tarnlex UI 手动切一次（GUI 路径含工具特定的 auth.json 还原逻辑）。返回 { switched, id, name, provider, model, note }。",
                   &id_only_record(), {}});
    // Both a rename and a default: project_path becomes projectPath, and 20 is the limit the
    // field's text promises.
    catalogue.add({"list_memories",
                   "列某项目下的记忆条目（不含 content 全文，省 token）。返回 { memories: [{id, title, category, tags, isAuto, createdAt, updatedAt}], projectPath }。",
                   &list_memories_record(), params_with(list_memories_record(), kProjectPathKey, 20)});
    // The same rename without a number, as this record has no limit field.
    catalogue.add({"add_memory",
                   "给项目加一条记忆条目（AI 沉淀对话总结 / 决议 / 教训用）。改动型。不能 update/delete 已有记忆。返回 { id, title, category, added: true }。",
                   &add_memory_record(), params_with(add_memory_record(), kProjectPathKey)});
    catalogue.add({"recall_project_experience",
                   "回忆『我们以前在某项目怎么解决 X / 有什么决策与教训』——融合 Tarnlex 已沉淀的该项目记忆 + 历史会话（裸读文件给不了的差异化能力）。返回 { fromMemory:[{title,category,snippet}], fromSessions:[{id,title,snippet}] }。要某会话细节再用 read_session_transcript(id, grep)。path 须与 Tarnlex 记录的项目路径一致。",
                   &recall_experience_record(), {}});
}

}  // namespace tarnlex::mcp_server
