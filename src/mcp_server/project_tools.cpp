/*
 * Registers the tools that look into, ask or change another project on the same machine, each
 * addressed by the project's root path. An entry couples the tool's name and its text for the
 * client's model with an argument record, passed by address from a function-local static, and with
 * a function that shapes the decoded arguments where names or defaults need work. Editing has a
 * shaping function of its own, because its flag must leave as a plain boolean. The descriptions
 * also steer the model from one tool to the next, so a renamed tool has to be renamed in the other
 * texts as well.
 */
#include "mcp_server/tool_families.h"

namespace tarnlex::mcp_server {

namespace {

// One wording for the path argument of every record here except ProjectPathArgs, which adds an
// example path.
constexpr const char* kRootPath = "目标项目根目录绝对路径。";

const Record& ask_project_record() {
    // The 120 seconds and the range 15-600 are told to the client in the text only; the field is a
    // plain unsigned number and the record holds neither figure. The same goes for the false that
    // skip_permissions stands for when omitted.
    static const Record record{"AskProjectArgs",
                               {{"path", FieldKind::text, true, kRootPath},
                                {"prompt", FieldKind::text, true, "交给\"目标项目里的 AI\"的指令 / 问题。"},
                                {"timeout_sec", FieldKind::u32, false, "超时秒数，默认 120，范围 15-600。"},
                                {"skip_permissions", FieldKind::boolean, false,
                                 "true = 带 --dangerously-skip-permissions 启动（可读可改，不停下等确认）；要先经用户在 Tarnlex 窗口里确认。"
                                 "默认 false = 按 claude 的正常审批模式运行（需要授权的操作会被拒，适合只读的问答）。"}}};
    return record;
}

// For tools that need nothing but the project root; inspect_project uses it.
const Record& project_path_record() {
    static const Record record{"ProjectPathArgs",
                               {{"path", FieldKind::text, true, "目标项目根目录的绝对路径（如 /home/me/projects/my-app）。"}}};
    return record;
}

// Path and query are both required: the match is between the described need and the skills of one
// project. The limit's 5 is repeated at the registration.
const Record& match_skills_record() {
    static const Record record{"MatchSkillsArgs",
                               {{"path", FieldKind::text, true, kRootPath},
                                {"query", FieldKind::text, true, "你要做的事 / 需求描述，用于匹配该项目的技能。"},
                                {"limit", FieldKind::u32, false, "最多返回几条匹配技能，默认 5。"}}};
    return record;
}

const Record& read_skill_record() {
    // The name is the skill's directory under .claude/skills, which the client learns from
    // inspect_project or match_project_skills, so the texts name those tools first.
    static const Record record{"ReadSkillArgs",
                               {{"path", FieldKind::text, true, kRootPath},
                                {"name", FieldKind::text, true, "技能名（= .claude/skills/<name>/，来自 inspect_project / match_project_skills）。"},
                                {"max_chars", FieldKind::u32, false, "正文最大字符数，默认 12000。"}}};
    return record;
}

const Record& list_dir_record() {
    // An omitted sub means the project root, so the path alone is a complete call. The depth of
    // 1-4 is stated in the text, not in the field's type.
    static const Record record{"ListProjectDirArgs",
                               {{"path", FieldKind::text, true, kRootPath},
                                {"sub", FieldKind::text, false, "相对子目录（省略 = 项目根）。"},
                                {"depth", FieldKind::u32, false, "递归深度 1-4，默认 2。"}}};
    return record;
}

const Record& read_file_record() {
    // Two ways of reading share this record: pages of characters, or the lines holding a keyword
    // once grep is given, in which case the text says page is ignored. Nothing in the record
    // forbids sending both.
    static const Record record{"ReadProjectFileArgs",
                               {{"path", FieldKind::text, true, kRootPath},
                                {"file", FieldKind::text, true, "相对项目根的文件路径（如 src/main.ts）。"},
                                {"page", FieldKind::u32, false, "字符窗口分页页码（从 1），默认 1；传 grep 时忽略。"},
                                {"page_size", FieldKind::u32, false, "每页字符数，默认 40000。"},
                                {"grep", FieldKind::text, false, "只返含该关键词的行（带行号，不区分大小写）；传了即 grep 模式。"},
                                {"max_chars", FieldKind::u32, false, "单次返回最大字符数，默认 40000。"}}};
    return record;
}

const Record& write_file_record() {
    // The content is the whole new file, not a part: what it leaves out of an existing file is
    // gone. That is why the tool's text points to edit_project_file for small changes.
    static const Record record{"WriteProjectFileArgs",
                               {{"path", FieldKind::text, true, kRootPath},
                                {"file", FieldKind::text, true, "相对项目根的文件路径（不存在会新建，父目录自动创建）。"},
                                {"content", FieldKind::text, true, "完整文件内容（UTF-8 无 BOM 写入；整体覆盖原文件）。"}}};
    return record;
}

// The replacement is required: an agent that misspells its key gets a decoding error, never a
// deletion of the matched text reported as success.
const Record& edit_file_record() {
    // An empty new_text is how a deletion is asked for, which is a different thing from leaving
    // the key out. The old_text has to match exactly, white space included.
    static const Record record{"EditProjectFileArgs",
                               {{"path", FieldKind::text, true, kRootPath},
                                {"file", FieldKind::text, true, "相对项目根的文件路径（必须已存在）。"},
                                {"old_text", FieldKind::text, true, "要被替换的原文（需与文件中完全一致，含缩进/空白）。"},
                                {"new_text", FieldKind::text, true, "替换成的新文（必填；删除则传空串）。"},
                                {"replace_all", FieldKind::boolean, false, "是否替换全部命中；默认 false（要求 old_text 唯一）。"}}};
    return record;
}

// Shapes the arguments of edit_project_file: the three snake case keys are renamed first, then the
// flag is settled under its new name.
nlohmann::json edit_params(const nlohmann::json& decoded) {
    auto params = default_params(edit_file_record(), decoded, {{"old_text", "oldText"}, {"new_text", "newText"}, {"replace_all", "replaceAll"}});
    // Comparing with true makes the flag a boolean whatever was there: true stays true, while null
    // or an absent key, which operator[] adds as null, becomes false. It must follow the renaming,
    // since it reads replaceAll, not replace_all.
    params["replaceAll"] = params["replaceAll"] == true;
    return params;
}

}  // namespace

// Adds the entries to the catalogue and does nothing else. The records behind the pointers outlive
// it, being static.
void add_project_tools(Catalogue& catalogue) {
    // Only timeout_sec is renamed, to timeoutSec; no default is given here for the omitted case.
    catalogue.add({"ask_project",
                   "把一个任务/问题委派给『目标项目里的 AI』执行：在该项目目录内起一个 headless `claude -p` 子进程，**真加载它的 CLAUDE.md/skills、真触发它的 hooks**，返回它的回答。这是最忠实的『如同在对方项目里调 AI』（但最贵：独立计费+上下文；默认按正常审批模式运行，需要授权的操作会被拒；skip_permissions=true 时带 --dangerously-skip-permissions 可读可改，须用户在窗口里确认）。一般了解/读/改优先用 inspect_project/read_project_file/edit_project_file 这些轻量工具；只有当你确实需要『让对方项目自己的技能体系+hooks 端到端跑一遍』时才用 ask_project。返回 { ok, answer, durationMs }。",
                   &ask_project_record(), params_with(ask_project_record(), {{"timeout_sec", "timeoutSec"}})});
    catalogue.add({"inspect_project",
                   "【了解任意本机项目的总入口】读取目标项目的『项目名片』：技术栈 + 是否有 .claude 技能体系 + CLAUDE.md 大纲 + 技能清单(名+简介) + 命令 + hooks + 文档清单。当用户说「了解/看看 X 项目」「X 项目是干嘛的/怎么组织的」「帮我在 X 项目里搞点事」而该项目**不是当前工作目录**时用它（不用切目录）。path 传项目根绝对路径。拿到后：match_project_skills 找该用哪个技能、read_project_skill 读技能正文、list_project_dir/read_project_file 看源码、write/edit_project_file 改源码。",
                   &project_path_record(), {}});
    // No key needs renaming, hence the empty map; the 5 has to agree with the default in the limit
    // field's text.
    catalogue.add({"match_project_skills",
                   "用『目标项目自己的技能体系』判断完成某需求该用哪个技能（等价于在对方项目里跑一遍技能评估）。按 query 匹配该项目 .claude/skills 各技能的名称+描述，返回 top-N { name, desc, score }。命中后用 read_project_skill(name) 取正文，照其规范动手。",
                   &match_skills_record(), params_with(match_skills_record(), {}, 5)});
    // max_chars leaves as maxChars; path and name stay as the client wrote them.
    catalogue.add({"read_project_skill",
                   "读取目标项目某个技能的 SKILL.md 全文 —— 等价于『在对方项目里激活该技能』，把它的做法/规范喂进你的上下文。先用 inspect_project / match_project_skills 拿 name。返回 { name, desc, body, references(技能附属文件，按需再 read_project_file), truncated }。",
                   &read_skill_record(), params_with(read_skill_record(), {{"max_chars", "maxChars"}})});
    // The keys path, sub and depth are the same on both sides, so no parameter function is set.
    catalogue.add({"list_project_dir",
                   "列目标项目的目录树（相对项目根，自动跳过 node_modules/target/.git/dist）。理解项目结构、定位文件时用。返回 { base, depth, entries:[{path, dir}] }。sub 指定子目录，depth 1-4(默认 2)。",
                   &list_dir_record(), {}});
    // Two of the six keys change, page_size and max_chars. A new snake case field needs its pair
    // in this map if the receiver expects camel case.
    catalogue.add({"read_project_file",
                   "读取目标项目里的任意文件（含源码），file 传相对项目根的路径（如 src/main.ts）。token 友好：默认按字符窗口分页(page/pageSize)，传 grep 则只返含该关键词的行(带行号)。返回 { file, mode, totalChars/totalLines, content, hasMore/matched }。默认拦截 .git/.env/密钥等敏感文件。",
                   &read_file_record(), params_with(read_file_record(), {{"page_size", "pageSize"}, {"max_chars", "maxChars"}})});
    catalogue.add({"write_project_file",
                   "写/新建目标项目里的文件（改动型；整体覆盖，父目录自动建，UTF-8 无 BOM）。改少量内容请优先用 edit_project_file（更安全，不会误丢其它内容）。file 为相对项目根路径。返回 { file, created, bytesWritten }。",
                   &write_file_record(), {}});
    // The one entry with its own parameter function instead of params_with, for the sake of the
    // flag.
    catalogue.add({"edit_project_file",
                   "精确替换目标项目某文件里的一段文本（改动型，推荐的改码方式）。old_text 需与文件内容完全一致(含缩进/空白)且默认唯一；不唯一时扩大上下文或传 replace_all=true。new_text 必填，删除则 new_text 传空串。返回 { file, replaced }。",
                   &edit_file_record(), edit_params});
}

}  // namespace tarnlex::mcp_server
