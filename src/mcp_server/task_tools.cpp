// The project task tools and the agent orchestration tools: each record, description and the
// params the host receives (every key, absent ones null).
#include "mcp_server/tool_families.h"

namespace tarnlex::mcp_server {

namespace {

// Serves both list_project_tasks and scan_project_tasks, so a field added or reworded here changes
// the arguments of both tools. Being a static, it keeps one address for the whole run, which the
// catalogue entries rely on.
const Record& list_project_tasks_record() {
    static const Record record{"ProjectTasksArgs",
                               {{"project_path", FieldKind::text, true,
                                 "项目根目录绝对路径（通常 = 你当前工作目录）。"}}};
    return record;
}

// The tool can be driven by intent, task_id or command, but the required flag belongs to a single
// field and cannot say "one of these three". A call with project_path alone therefore satisfies
// the record, and the choice between the routes is explained only in the texts. They also set the
// precedence: intent is ignored once task_id or command is given, and name, port_hint and source
// matter only together with command.
const Record& resolve_and_start_task_record() {
    // port_hint is a u16 because port numbers end at 65535, whereas task_id is an i64 as it names
    // a stored task. The quoted default for source is not filled in here; an omitted one goes out
    // as null.
    static const Record record{"ResolveStartTaskArgs",
                               {{"project_path", FieldKind::text, true,
                                 "项目根目录绝对路径（通常 = 你当前工作目录）。"},
                                {"intent", FieldKind::text, false,
                                 "启动意图，如 \"后端\" / \"前端\" / \"移动端\" / \"软件\"，也可自由文本（按任务名/命令子串匹配）。\n"
                                 "只给 intent = 智能匹配；给了 task_id / command 则忽略 intent 走显式启动。"},
                                {"task_id", FieldKind::i64, false,
                                 "显式启动某个已有任务（用户从「多个匹配」里选定后回调用）。"},
                                {"command", FieldKind::text, false,
                                 "显式新建并启动一条任务的命令（用户从扫描候选里选定后回调用）。给了 command 时 intent 可省。"},
                                {"name", FieldKind::text, false,
                                 "新建任务的显示名（仅配合 command；省略 = 用 command 本身）。"},
                                {"port_hint", FieldKind::u16, false,
                                 "新建任务的期望端口（仅配合 command）。"},
                                {"source", FieldKind::text, false,
                                 "新建任务来源标记（仅配合 command；省略 = \"mcp:resolve_and_start\"）。"}}};
    return record;
}

// Only project_path is required, even though prompt comes first: leaving out prompt is a
// meaningful request for a blank session. For several fields, absence carries its own meaning. An
// absent auto_submit is described as true, so its null must not be read as false, and an absent
// provider_id means the CLI of the caller rather than a fixed one. Filling in defaults on this
// side would erase that difference.
const Record& start_agent_session_record() {
    // For cli_args the text gives omission and an empty string the same meaning, the normal
    // approval mode, and any other string is a deliberate choice by the caller. Flags that turn
    // approvals off are described as needing a confirmation by the user in the window before the
    // start.
    static const Record record{"StartAgentSessionArgs",
                               {{"prompt", FieldKind::text, false,
                                 "要喂给新会话的任务提示词（CLI 就绪后自动输入并回车，会话据此自主开跑）。\n"
                                 "**可省**：省略 = 只开一个【空白会话】（建会话 + 开 Tab + 启 CLI，不输入任何内容），等用户自己敲。"},
                                {"project_path", FieldKind::text, true,
                                 "新会话的工作目录绝对路径（通常 = 目标项目根；须为已存在目录）。必填。"},
                                {"auto_submit", FieldKind::boolean, false,
                                 "是否自动回车提交 prompt。默认 true（自主会话自跑）；传 false = 只把 prompt 填进输入框不提交，\n"
                                 "等用户复核后自己回车。无 prompt（空白会话）时本参数无意义。"},
                                {"title", FieldKind::text, false,
                                 "会话标题（省略 = 有 prompt 取其首行截断，无 prompt 取项目目录名）。"},
                                {"provider_id", FieldKind::text, false,
                                 "CLI 工具。**省略 = 跟你自己所在的 CLI 一致**（在 Codex 里编排就起 Codex 子会话），\n"
                                 "拿不到调用方身份时才回落 claude-code。要让子会话换一家（编排里「实现方/验收方」用不同\n"
                                 "模型）就显式传：claude-code / codex / gemini / grok / kimi-code / codebuddy / pi /\n"
                                 "antigravity / opencode。"},
                                {"model", FieldKind::text, false,
                                 "模型名（可选，按 provider 解释；省略走该 provider 默认 / 活跃 API Profile）。"},
                                {"cli_args", FieldKind::text, false,
                                 "自定义 CLI 启动参数。① 省略/不传或传空串 \"\" → 按工具的正常审批模式启动（不加标志，危险操作停下等确认）；\n"
                                 "② 传关闭审批的标志（claude-code=--dangerously-skip-permissions / codex=--dangerously-bypass-approvals-and-sandbox\n"
                                 "/ gemini=--yolo 等）→ 启动前要用户在 Tarnlex 窗口里确认，用户拒绝或超时则不启动；\n"
                                 "③ 传其他自定义串 → 原样使用。"}}};
    return record;
}

// Both the target and the message are required; the three options only shape the delivery. Left
// out, they mean no extra delay, sending without a confirmation and waiting for the current output
// to end. The limit of 3600 seconds for delay_sec is told to the caller but not expressed by the
// record, since u64 only fixes the kind of number.
const Record& send_to_session_record() {
    static const Record record{"SendToSessionArgs",
                               {{"session_id", FieldKind::text, true,
                                 "目标会话 id：start_agent_session 的返回值 sessionId，或 list_sessions 查到的 id。\n"
                                 "会话必须还开着 Tab（已关闭的收不到，需先 open_session 打开）。"},
                                {"message", FieldKind::text, true,
                                 "要发给该会话的内容（驳回意见 / 补充需求 / 下一步指令）。会被当成用户输入送进那个 CLI。"},
                                {"delay_sec", FieldKind::u64, false,
                                 "投放前额外等待秒数（默认 0 = 目标一空闲就发）。用于「等它把上一步收尾干净再发」。上限 3600。"},
                                {"require_confirm", FieldKind::boolean, false,
                                 "true = 只排队不自动发，要人在队列面板点「发送下一条」才放行（AI 拟好指令但想让人过目）。\n"
                                 "默认 false = 目标空闲即自动发出并回车（多 Agent 编排要的就是这个）。"},
                                {"interrupt_first", FieldKind::boolean, false,
                                 "true = **先打断再发**：目标正在输出时先给它一个 ESC，等它停下来再把 message 发进去。\n"
                                 "用于「停，方向错了」这类纠偏 —— 默认的排队语义会乖乖等它把错误方向跑完才送到。\n"
                                 "🔴 打断意味着它手上的事就地作废（改了一半的文件不回滚），只在确认方向错了时才用；\n"
                                 "只是补充下一步指令就别传。默认 false。"}}};
    return record;
}

// watch_session_ids is a list so that one call can register several sessions, with the limit of 20
// stated only in the text. notify_session_id is optional on purpose: omitted, it is described as
// becoming the calling session, which spares the caller from guessing its own id. It must not also
// appear in the watched list, because a session waiting for itself would never be woken by its own
// completion.
const Record& watch_session_record() {
    // timeout_min is in minutes, with 60 as the described default and 720 as the ceiling. A caller
    // passing 90 sends 90, and one passing nothing sends null, not 60. replace_existing works on
    // the earlier registrations of the caller: false adds to them, true first voids them all, so
    // sessions still running from an earlier batch would finish without waking anyone.
    static const Record record{"WatchSessionArgs",
                               {{"watch_session_ids", FieldKind::text_list, true,
                                 "要盯的会话 id 数组（start_agent_session 的返回值 sessionId）。任一跑完就唤醒你一次，最多 20 个。\n"
                                 "**要同时等多个就一次调用把 id 都传进来**（而不是每个会话各调一次）—— 这正是数组的用途：\n"
                                 "并行派活时一次登记，谁先跑完谁先叫你，事件里的 remaining 告诉你还剩几个没回来。\n"
                                 "⚠️ 但并行只适合**只读**的活（调研 / 出方案 / 审计）；改代码的活要串行派，\n"
                                 "子会话共用同一个 git 仓库和编译产物，同时改会互相卷进对方的改动。"},
                                {"notify_session_id", FieldKind::text, false,
                                 "跑完后要唤醒谁。**可以省略** —— 省略时系统自动填成**你自己**（发起本次调用的会话）。\n"
                                 "编排场景 99% 就是自己，所以正常情况下别传，让系统填；传错人比不传危险得多\n"
                                 "（watcher 挂到别人身上 = 你永远等不到，表现为编排静默卡死到超时）。\n"
                                 "只有想让**别的**会话接手收口时才显式传。不能出现在 watch_session_ids 里（自己等自己必然死等）。"},
                                {"timeout_min", FieldKind::u64, false,
                                 "超时兜底（分钟，默认 60，上限 720）。到点还没跑完就推一条 status=timeout 的事件给你，\n"
                                 "让你决定是继续等、催一下还是放弃，而不是无声干等。"},
                                {"label", FieldKind::text, false,
                                 "给这批等待起的名字（如 \"第3轮-实现\"），会原样回显在唤醒事件里，帮你认出这是哪一步。"},
                                {"replace_existing", FieldKind::boolean, false,
                                 "默认 **false = 追加**：本次登记不影响你之前登记的等待（同一会话重复登记会自动去重，\n"
                                 "由最新那次接管，不会被叫醒两次）。派活是一个一个派的，每派一个 watch 一次是正确用法。\n"
                                 "传 true = 登记前先作废你之前登记的**全部** watcher —— 只在「之前那批彻底不关心了」\n"
                                 "时才用；误传会让还在跑的子会话跑完也没人被叫醒。"}}};
    return record;
}

// The list is optional because its absence has a use: it asks for every session with an open tab.
// Naming ids narrows the answer to those sessions.
const Record& get_session_status_record() {
    static const Record record{"GetSessionStatusArgs",
                               {{"session_ids", FieldKind::text_list, false,
                                 "要查的会话 id 数组。省略 = 列出所有当前开着 Tab 的会话（编排范围通常就是这些）。"}}};
    return record;
}

// key is needed only when action is "key", a dependence the per-field required flag cannot
// express, so it is marked optional and the condition stands in its text. Both action and key are
// plain text fields: the record lists the accepted words for the reader but does not restrict the
// value to them.
const Record& control_session_record() {
    // To choose the second item of a menu that starts on the first, a caller makes two calls,
    // action "key" with key "down" and then with key "enter", as one call carries a single key.
    static const Record record{"ControlSessionArgs",
                               {{"session_id", FieldKind::text, true,
                                 "目标会话 id。必须还开着 Tab —— 控制指令直写终端，没有 Tab 就无处可发\n"
                                 "（与 send_to_session 不同，本工具**不会**自动帮你打开：对着一个刚拉起、CLI 还在打\n"
                                 "banner 的终端敲键，键会落进启动过程里，轻则无效重则打断启动）。"},
                                {"action", FieldKind::text, true,
                                 "要做什么：\n"
                                 "· \"key\"       —— 发一个按键（配合 key 参数）。操作确认菜单用这个。\n"
                                 "· \"continue\"  —— 发一句「继续」并回车。上下文满 / 它停下来等一个推动时用。\n"
                                 "· \"interrupt\" —— 发 ESC 打断当前操作。跑飞了或卡住时用。\n"
                                 "· \"restart\"   —— 杀掉并按原参数重启该会话的 CLI（走 resume 续接上下文）。CLI 崩了留裸 shell 时用。"},
                                {"key", FieldKind::text, false,
                                 "action=\"key\" 时必填，可选值：enter / esc / up / down / left / right / y / n / tab / space。\n"
                                 "典型用法：确认菜单默认停在第一项，要选第二项就先 down 再 enter。"}}};
    return record;
}

}  // namespace

// Adds the three tools for starting project tasks. They are meant to be used in sequence: look for
// configured tasks, scan for candidates if there are none, then start one. No entry passes a
// params function, since no key needs renaming and no limit needs a default.
void add_task_tools(Catalogue& catalogue) {
    catalogue.add({"list_project_tasks",
                   "列某项目已配置的「任务」（dev server / build / 启动命令等）+ 运行态。返回 { projectPath, tasks:[{id,name,command,port_hint,source,category(backend/frontend/mobile/desktop/other),status(running/idle)}], count }。用户说「启动后端/前端/移动端/软件」前，可先用它看该项目有没有现成任务。project_path 传你当前工作目录。",
                   &list_project_tasks_record(), {}});
    // Takes the same record as list_project_tasks, as both need just the project root. The text
    // separates them by result: this one infers commands from the files of the project and stores
    // nothing, and the other reports tasks already configured.
    catalogue.add({"scan_project_tasks",
                   "扫描项目目录推断可启动的命令候选（只读，不落库）：识别 Node(package.json scripts)/Cargo/Maven(SpringBoot)/Gradle/Docker/Python/Go/Qt/CMake/Android/iOS/鸿蒙/uniapp 等。返回 { projectPath, candidates:[{name,command,port_hint,source,category}], count }。当 list_project_tasks 没有匹配任务时用它给用户建议候选。",
                   &list_project_tasks_record(), {}});
    // The status in the answer tells the caller what to send next. With intent "后端", a single
    // match comes back as started; several come back as need_choice, to be followed by a call with
    // task_id; none comes back as need_create, to be followed by a call with command. The last two
    // expect the user to choose in between.
    catalogue.add({"resolve_and_start_task",
                   "在 Tarnlex 里启动一个项目任务（后端/前端/移动端/桌面软件）—— 用户说「tarnlex 启动后端项目 / 启动前端 / 启动移动端 / 启动软件 / 把它跑起来」时用它。改动型：会在 Tarnlex 开一个任务终端 Tab 跑命令（进程树清理/端口/重启都由 Tarnlex 托管），比你自己在 shell 里 spawn 更不容易留孤儿进程。三种用法：① 只给 intent(如\"后端\")+project_path → 智能匹配已有任务：唯一命中直接启(status=started)；多个命中返回 status=need_choice + matches（把选项报给用户，选定后用 task_id 再调）；无任务返回 status=need_create + candidates（扫描建议，报给用户，选定后用 command 再调）。② 给 task_id → 直接启动该已有任务。③ 给 command(+name/port_hint/source) → 新建并启动该任务。⚠️ 除唯一命中外不要替用户自动启动/创建，按返回的 need_choice/need_create 把选项交给用户拍板。project_path 传你当前工作目录。started=false 表示 Tarnlex 主窗口没开（任务已落库，下次可见）。",
                   &resolve_and_start_task_record(), {}});
}

// Adds the orchestration tools, whose descriptions refer to one another by tool name, state and
// argument. Renaming a tool, an action or a state therefore means changing several texts, or
// callers are sent to something that does not exist. The intended cycle is to start or instruct a
// session, register a watch, go idle, and after the wake-up read the result and decide.
void add_agent_tools(Catalogue& catalogue) {
    // The mode in the answer follows from two arguments: no prompt gives blank, a prompt with
    // auto_submit=false gives prefill, and a prompt alone gives autorun. The returned sessionId is
    // what the follow-up tools take; it is null when started=false, so callers have to check
    // started first.
    catalogue.add({"start_agent_session",
                   "在 Tarnlex 里【新建并启动一个会话】。三种用法：① 带 prompt（默认）= 自主会话，CLI 就绪后自动喂入并回车，会话据此自主开跑；② 带 prompt + auto_submit=false = 只把提示词填进输入框不提交，等用户复核后自己回车；③ 不带 prompt = 只开一个【空白会话】（建会话 + 开 Tab + 启 CLI，不输入任何内容），用户说「帮我开个会话 / 在 X 项目开个新会话」但没给任务时走这条。改动型 + 副作用大：会在 Tarnlex 开新 Tab 启动真实 CLI 并自动执行提示词。默认按工具的正常审批模式启动（危险操作停下等确认）；要全自动就在 cli_args 里显式传跳权限标志，启动前须用户在 Tarnlex 窗口里确认——仅用于可信任务。要并行跑多个任务就多次调用本工具（每次不同 project_path + prompt），但**并行只适合只读的活**（分头调研 / 各出一版方案 / 审计）；**改代码的活要一个一个串行派** —— 子会话共用同一个 git 仓库和编译产物，同时改会互相卷进对方的改动，还会让「产物真的重建了吗」这条验收判据失效。参数：prompt(可省,任务提示词；省略=开空白会话) / project_path(必填,工作目录绝对路径,通常=目标项目根) / auto_submit(可选,默认true=注入后自动回车；false=只填不发) / title(可选,省略=有prompt取其首行、无prompt取项目目录名) / provider_id(可选,**省略=跟调用方所在 CLI 一致**,拿不到才回落 claude-code；要换一家就显式传) / model(可选) / cli_args(可选,省略或空串=正常审批模式；传跳权限标志=全自动，须用户在窗口里确认；传自定义=原样使用)。返回 { started, sessionId, title, projectPath, providerId, cliArgs, mode, note }；mode=blank(空白)/prefill(只填不发)/autorun(自主跑)；started=false 表示 Tarnlex 主窗口当前未运行（无法启动，此时 sessionId 为 null）。🔴 **务必记住返回的 sessionId**：它就是这个新会话的 id，查进展用 read_session_transcript(id=sessionId)、追加指令/驳回意见用 send_to_session(session_id=sessionId, …)。别再靠 title 去 list_sessions 里模糊匹配——并行开多个会话时标题可能重名，必然认错会话。",
                   &start_agent_session_record(), {}});
    // The description is built from adjacent literals that the language joins into one string, so
    // a comma belongs only after the last piece; an earlier one would end the description and push
    // the rest into the place of the record. Line breaks have to be written as \n, because the
    // joining adds none.
    catalogue.add({"send_to_session",
                   "往【已经在跑的会话】追加一条指令（多 Agent 编排的核心工具）。与 start_agent_session 的分工：那个是「新开会话从零跑」，这个是「让某个已有会话接着干」—— 驳回返工 / 补充需求 / 下一步指令必须走本工具，新开会话会让对方的上下文全丢、等于从头再来。参数：session_id(必填,目标会话id=start_agent_session 返回的 sessionId 或 list_sessions 查到的 id) / message(必填,要发过去的内容) / delay_sec(可选,默认0,投放前额外等待秒数) / require_confirm(可选,默认false;true=只排队要人点确认才发) / interrupt_first(可选,默认false;true=先 ESC 打断再发,见下)。返回 { queued, sessionId, title, provider, mode, delaySec, autoOpened, interruptFirst, note }。🔴 语义是【排队】不是【立即送达】：消息排进该会话的任务队列，等它当前这轮答完、终端回到空闲才自动发出并回车 —— 目标在长作业时可能要等几分钟，别以为没生效就重复发。\n"
                   "\n"
                   "🔴 **往一个正在跑的会话追话，先分清你要哪一种**（这是本工具最容易用错的地方）：\n"
                   "· **补充 / 派下一步 / 驳回上一步** —— 直接调，默认的排队语义就是对的：让它把手上这轮干完，消息自然衔接在后面。**别打断**，打断只会让它这轮白干。\n"
                   "· **纠偏（「停，方向错了，改成 X」）** —— 传 **interrupt_first=true**。不传的话你这条消息会乖乖排队，等它把**错误方向**整个跑完才送到，白烧一轮 token 还可能改出一堆要回滚的东西。\n"
                   "· **不确定它在干嘛** —— 先 get_session_status 看 state：running 才谈得上打断；idle 直接发；awaiting-input / context-full / crashed / rate-limited 一律改用 control_session（或什么都不做），见下方警告。\n"
                   "\n"
                   "interrupt_first 的时序：ESC 直写终端立即送达 → 目标停下来、responding 归位 → 队列守卫再等 1 秒 → 消息发出并回车，整体通常几秒内。⚠️ 返回的 interruptFirst 只表示**本次请求了打断**，不表示打断已生效：目标当下若本来就不在输出，系统不会发这个 ESC（对空闲 CLI 敲 ESC 只会清掉输入框）；目标是被自动拉起的（autoOpened=true）时也会强制跳过（CLI 还在启动，敲键会落进启动过程）。ESC 也存在打不断的情况（CLI 卡死），那时消息会一直排在队列里等。🔴 **打断 = 它正在做的事就地作废，改了一半的文件不会回滚** —— 只在确认方向错了时才用。目标会话没有打开的 Tab 时会**自动帮你打开**（autoOpened=true），但 CLI 要几秒到十几秒才启动完，消息得等它就绪才真正写进去。要确认它真的收到并执行了，隔一会儿用 read_session_transcript(id=sessionId) 看正文。\n"
                   "\n"
                   "⚠️ **目标停在确认菜单上时不要用本工具**：那种状态下会话恰恰是「空闲」的，队列会立刻把你的文字发进去、被当成菜单输入把选项顶飞。先 get_session_status 看 state —— 是 awaiting-input / context-full / crashed / rate-limited 就改用 control_session（或什么都不做）。",
                   &send_to_session_record(), {}});
    // A registration is used up when it fires, so the text tells callers to register again after
    // handing out new work. The default of 60 minutes and the limit of 20 ids are repeated from
    // the record and have to change together with it.
    catalogue.add({"watch_session",
                   "登记「被盯的会话一跑完，就自动把你叫醒」（多 Agent 编排的省 token 核心）。🔴 派完活后**必须**用它，然后就停下别动 —— 不要循环 read_session_transcript 问「好了吗」，那是几百轮完整推理烧在看进度上，而且几小时后你的编排计划会被 compact 压掉。登记后你自然进入空闲（零消耗）；被盯的会话每跑完一个，Tarnlex 会自动把一条 [AGENT-EVENT] 消息发进你的输入框并回车把你叫醒，你再读产出→裁决→派下一步。参数：watch_session_ids(必填,要盯的会话id数组,最多20) / notify_session_id(**可省略**,省略=系统自动填成你自己;编排里就该省略,别去猜自己的id) / timeout_min(可选,默认60,到点没完成会推 status=timeout 事件) / label(可选,这批等待的名字,会回显帮你认出是哪一步) / replace_existing(可选,**默认false=追加**,不影响你之前登记的等待;传true才作废之前全部watcher)。返回 { watching, watcherId, watchSessionIds, notifySessionId, notifySessionIdAutoFilled, timeoutMin, label, note }。返回里的 notifySessionId 就是**你自己的会话 id**——记下它，后面要用到自己身份时不必再查。⚠️ watcher 是**一次性**的：触发即失效，所以每次醒来派完新活都要**重新调用本工具**登记新的等待，否则下一轮永远等不到。超时／被盯会话被关掉也会推事件，不会让你无声干等。",
                   &watch_session_record(), {}});
    // The contextPercent bands guide where the next step runs: at 45 the session can be reused, at
    // 60 only if the step needs its context, at 80 a new one is started. Verification gets a new
    // session at any value. The state names also appear in the texts of send_to_session and
    // control_session, so the three have to stay in agreement.
    catalogue.add({"get_session_status",
                   "查一批会话此刻在干什么（多 Agent 编排的「眼睛」）。用途：① 派活/驳回前先确认目标还活着，别对着一个已关掉的会话发指令然后干等；② 被 [AGENT-EVENT] 唤醒后确认「还有几个没回来」，决定继续等还是收网。参数：session_ids(可选,要查的会话id数组;省略=列出所有当前开着Tab的会话)。返回 { sessions:[{sessionId,title,isYou,parentSessionId,childSessionIds,provider,model,projectPath,state,stopDetail,idleSec,contextPercent,queued,paused,updatedAt}], missingIds, yourSessionId, snapshotAgeSec, stateLegend, note, watchers, watcherEvents }。\n"
                   "\n"
                   "🔴 **contextPercent 决定派下一步时该「复用这个会话」还是「另开一个」**（0–100，空=测不到）：<50 可以 send_to_session 复用，省掉一次固定前缀（CLAUDE.md + 技能表 + MCP 工具定义）的开销；50–70 只在下一步确实要承接这一步的上下文时才复用；>70 一律 start_agent_session 另开 —— 再塞下去会触发 compact，把它前面几步的产出一起压没，比另开还糟。「实现→验收」这一跳无论占用多少都必须另开：验收方看过实现方的自辩就会被带偏，独立复核正是异构验收的价值所在。\n"
                   "\n"
                   "🔴 **watcherEvents 里两个字段决定「你到底有没有被叫醒过」**：delivered=false → 那条唤醒**彻底丢了**（你当时没有打开的 Tab）；blocked=true → 排进你队列了但**发不出去**（队列被暂停，通常是撞了 403 余额不足，要用户去那个终端手动敲一次回车才恢复）—— 这两种情况下编排看起来都像「卡住了」，但原因和处置完全不同，别混为一谈。\n"
                   "status=resumed 表示**主窗口重载过**：那个子会话在空窗期的状态系统无法追认（完成信号只在内存里），必须自己 read_session_transcript 核实它到底跑完没有。\n"
                   "\n"
                   "🔴 **本工具能告诉你「你是谁」和「你派过谁」**：isYou=true 的那条就是你自己（yourSessionId 同）；childSessionIds = 你用 start_agent_session 派出去的子会话，parentSessionId = 派你出来的人。这份拓扑由系统记账，**你的上下文被 compact 压掉、忘了派过哪些会话时，调一次本工具就能全部找回来**——不需要你自己把 id 抄在文件里。\n"
                   "\n"
                   "🔴 **state 不止 running/idle** —— 「不在回答」被拆成了处置完全不同的几种：running=正在回答 / idle=正常答完可派下一步 / awaiting-input=**停在确认菜单等按键**（发文字会把选项顶飞，要用 control_session action=key）/ rate-limited=撞了额度（发什么都是白发，等窗口或换档案）/ context-full=上下文满在等「继续」（control_session action=continue）/ crashed=CLI 已退出只剩裸 shell（action=restart）/ dead=没有打开的 Tab / unknown=读不出来。**每次都读返回里的 stateLegend**，它带着每个状态该怎么处置。stopDetail 是屏幕上支撑该判定的那一行原文，可以自己核实。\n"
                   "\n"
                   "🔴 **判断会话死活只信本工具**。别拿 read_session_transcript 的内容去推运行态 —— 「末条是工具调用、没有收工总结」既可能是它还在干活、也可能是它早停了，transcript 分不出这两者（这是真实踩过的坑：总控据此判定「还在跑」，一路干等到超时）。\n"
                   "\n"
                   "⚠️ 这是只读查询，不能代替 watch_session —— 别拿它写轮询循环问「好了吗」，那正是 watch_session 要消灭的烧钱做法。",
                   &get_session_status_record(), {}});
    // Complements send_to_session, which waits for an idle target: a session stopped at a menu
    // counts as idle, so queued text would land in the menu as input. Keys written directly avoid
    // that, but give no receipt, and sent=true says only that they went out. The accepted actions
    // and keys are listed both here and in the record, so an addition has to be made in both.
    catalogue.add({"control_session",
                   "对一个**已经停下来**的会话做直接控制：按键 / 继续 / 打断 / 重启。参数：session_id(必填) / action(必填：key|continue|interrupt|restart) / key(action=key 时必填：enter|esc|up|down|left|right|y|n|tab|space)。返回 { sent, sessionId, title, provider, action, key, note }。\n"
                   "\n"
                   "🔴 **与 send_to_session 的分工**（搞混会让编排卡死）：send_to_session 是「排队，等目标空闲才发文字」，适合派活 / 驳回 / 补充需求。但会话停在确认菜单上时它**恰恰是空闲的** —— 这时 send_to_session 发的文字会被当成菜单输入把选项顶飞；而菜单要的本来就是 ↓/Enter/Esc 这几个键，不是一段话。中断更是必须立刻送达，走队列等于永远送不到（目标正卡着，队列在等它空闲）。所以这几种情况一律走本工具。\n"
                   "\n"
                   "什么时候用哪个 action —— 先 get_session_status 看 state：\n"
                   "· state=awaiting-input → action=\"key\"。确认菜单默认停在第一项，要选第二项就先 key=down 再 key=enter。\n"
                   "· state=context-full → action=\"continue\"（发一句「继续」并回车）。\n"
                   "· state=crashed → action=\"restart\"（按原参数重启并 resume 续接上下文）。\n"
                   "· 跑飞了 / 收到 status=stale 事件 → action=\"interrupt\"（发 ESC）。注意只发 ESC 不发 Ctrl+C —— 后者在 Claude 里连按两次会直接退出 CLI，连上下文一起没。ESC 打不断就让用户去那个 Tab 处理。\n"
                   "· state=rate-limited → **什么都别做**，等额度窗口重置或让用户换 API 档案。\n"
                   "\n"
                   "⚠️ 本工具**直写终端、不排队、没有回执**：sent=true 只表示指令发出去了，不表示 CLI 按预期反应了。发完隔几秒用 get_session_status 看 state 变没变，别默认成功。⚠️ 目标必须还开着 Tab（本工具**不会**自动打开：对着刚拉起、CLI 还在启动的终端敲键，键会落进启动过程里）—— state=dead 时先 open_session、等它起来再控制。",
                   &control_session_record(), {}});
}

}  // namespace tarnlex::mcp_server
