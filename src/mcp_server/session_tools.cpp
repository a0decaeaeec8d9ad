/*
 * Registers the tools that find, read, open and search sessions, plus the one that lists recent
 * projects. Each entry ties a tool name and its description to an argument record and, where the
 * params need adjusting, to a function made by params_with. The records are function-local statics
 * because both the entries and those functions refer to them by address. An omitted limit is
 * filled in here, and paging keys are renamed here, while get_session and open_session need
 * neither.
 */
#include "mcp_server/tool_families.h"

namespace tarnlex::mcp_server {

namespace {

// The third value of a field says whether it is required; all are false here, so a call without
// arguments is valid. The default of 20 is applied at registration, while the ceiling of 200 is
// only stated in the text.
const Record& list_sessions_record() {
    static const Record record{"ListSessionsArgs",
                               {{"project_path", FieldKind::text, false, "仅返回此项目路径下的会话；省略 = 不过滤。"},
                                {"model", FieldKind::text, false, "仅返回某模型（如 \"claude-sonnet-4-6\"）；省略 = 不过滤。"},
                                {"favorited", FieldKind::boolean, false, "仅返回收藏 (favorited=true)；省略 / false = 不过滤。"},
                                {"limit", FieldKind::u32, false, "最多返回多少条，默认 20，上限 200。"}}};
    return record;
}

// Only id is required. The defaults quoted for page, page_size and max_chars are not filled in on
// this side: left out, they travel on as null.
const Record& read_transcript_record() {
    static const Record record{"ReadTranscriptArgs",
                               {{"id", FieldKind::text, true, "会话 id（DB id，来自 list_sessions / search_sessions）。"},
                                {"page", FieldKind::u32, false, "分页页码（从 1 开始），默认 1；grep 模式下忽略。"},
                                {"page_size", FieldKind::u32, false, "每页对话条数，默认 20，上限 100。"},
                                {"grep", FieldKind::text, false, "只返含此关键词的对话条（不区分大小写）；传了即走 grep 模式（忽略分页）。"},
                                {"max_chars", FieldKind::u32, false, "每条正文最大字符数，默认 1500，上限 8000；超长截断。"}}};
    return record;
}

// Apart from ref, the fields repeat those of read_transcript_record, and both tools rename through
// kPagingKeys, so a change to the paging fields belongs in both records.
const Record& resolve_ref_record() {
    static const Record record{"ResolveSessionRefArgs",
                               {{"ref", FieldKind::text, true, "会话标识符串（由 Tarnlex 会话右键「复制标识符」生成，形如 tarnlex-session://v1/...）。"},
                                {"page", FieldKind::u32, false, "分页页码（从 1 开始），默认 1；grep 模式下忽略。"},
                                {"page_size", FieldKind::u32, false, "每页对话条数，默认 20，上限 100。"},
                                {"grep", FieldKind::text, false, "只返含此关键词的对话条（不区分大小写）；传了即走 grep 模式（忽略分页）。"},
                                {"max_chars", FieldKind::u32, false, "每条正文最大字符数，默认 1500，上限 8000；超长截断。"}}};
    return record;
}

// The ceiling told to callers is 100 here, against 200 for list_sessions, although both default to
// 20.
const Record& search_sessions_record() {
    static const Record record{"SearchSessionsArgs",
                               {{"query", FieldKind::text, true, "全文关键词（按 title + 项目路径 + 最近一段对话 case-insensitive LIKE）"},
                                {"limit", FieldKind::u32, false, "最多返回多少条，默认 20，上限 100。"}}};
    return record;
}

// The host reads the paging keys in camel case.
const std::map<std::string, std::string> kPagingKeys = {{"page_size", "pageSize"}, {"max_chars", "maxChars"}};

}  // namespace

void add_session_tools(Catalogue& catalogue) {
    // An omitted limit reaches the host as 10; a given one, such as 3, is kept.
    catalogue.add({"recent_projects",
                   "列最近打开过的项目（按 last_used DESC）。返回 { projects: [{path, lastUsed, useCount}] }。用户说「最近开的项目 / 我那个 X 项目」时优先用这个找索引。",
                   &limit_only_record(), params_with(limit_only_record(), {}, 10)});
    // The empty map renames nothing, so project_path keeps its snake case. The 20 has to agree
    // with the default quoted in the record.
    catalogue.add({"list_sessions",
                   "列会话头部信息（不含完整对话历史，省 token）。可按 project_path / model / favorited 过滤。返回 { sessions: [{id, title, projectPath, model, provider, favorite, status, isYou}], yourSessionId, note }。拿到 id 后再用 get_session 取详情。\n\n🔴 **isYou=true 的那条就是你自己**，yourSessionId 也直接给出（哪怕它被过滤条件挡在列表外）。需要自己的会话 id 时用这两个字段，**不要按标题或项目路径去猜**——猜错的代价是把 watcher 挂到别人身上，然后静默等到超时。（若两者都为空/false，说明你的 CLI 不是由 Tarnlex 启动的，拿不到身份。）",
                   &list_sessions_record(), params_with(list_sessions_record(), {}, 20)});
    catalogue.add({"get_session",
                   "取单条会话的详情（id + title + projectPath + model + provider + favorite + status + lastMessage + color + hasMemory + effort）。不含完整对话历史 —— 那是另一个工具（暂未暴露，可按需追加）。",
                   &id_only_record(), {}});
    catalogue.add({"open_session",
                   "让 Tarnlex 主窗口打开/恢复指定会话（按 id）。改动型操作：会在 Tarnlex 桌面 App 里把该会话切到前台（已有标签页则切换，否则新建标签页并启动 CLI）。先用 list_sessions / search_sessions 拿到 id 再调。返回 { opened, id, title, note }；opened=false 表示 Tarnlex 主窗口当前未运行。",
                   &id_only_record(), {}});
    // With kPagingKeys, page_size 50 goes out as pageSize 50, while page and grep keep their
    // names. No default limit is passed, as the record has no such field.
    catalogue.add({"read_session_transcript",
                   "读某个历史会话的对话正文（只读，用于回忆「以前怎么解决的」）。token 友好：每条按 maxChars 截断、tool_use/result 已折叠，默认分页（page/pageSize），传 grep 则只返含该关键词的对话条。⚠️ 读正文比 list_memories/search_sessions 费 token —— 先用那两个定位到具体会话 id 再来读。返回 { sessionId, title, totalMessages, mode, page, matched, hasMore, messages:[{i,role,text}], note }。",
                   &read_transcript_record(), params_with(read_transcript_record(), kPagingKeys)});
    catalogue.add({"resolve_session_ref",
                   "解析一段「会话标识符」(tarnlex-session://… ，由 Tarnlex 会话右键『复制标识符』生成) 并读取该会话的对话正文 —— 即使它来自另一个 Tarnlex 实例（开发版↔正式版，两者 DB 不互通）。当用户把这种串贴给你、或说『继续这个会话 / 接着这个会话聊 / 我在另一个 Tarnlex 里聊到一半』时调用。返回 { origin(local=本实例已有 / remote-instance=跨实例直读), found, id, title, projectPath, totalMessages, messages:[{i,role,text}], hasMore, note }；origin=local 时可再用 open_session(id) 在本应用拉起。token 友好：分页(page/pageSize) + grep + maxChars 截断，与 read_session_transcript 一致。",
                   &resolve_ref_record(), params_with(resolve_ref_record(), kPagingKeys)});
    catalogue.add({"search_sessions",
                   "全文搜会话（按 title + 项目路径 + lastMessage case-insensitive substring）。返回 { sessions: [{id, title, projectPath, model, snippet}] }，snippet 含命中位置前后 80 字符。",
                   &search_sessions_record(), params_with(search_sessions_record(), {}, 20)});
}

}  // namespace tarnlex::mcp_server
