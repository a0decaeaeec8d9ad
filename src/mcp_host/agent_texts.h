/*
 * Holds the errors, notes and state legend that the agent tools put into their results. A text
 * with {} is an fmt format string: its slots must match the arguments at the place of use in
 * number and order, and a literal brace in it must be doubled. The texts spell out tool names,
 * arguments and result fields, so a rename of one of those has to be repeated here.
 */
#pragma once
// The texts the agent orchestration tools answer with. Agents act on them word for word (what
// to call next, what not to do), so they stay exactly as they are.
#include <string_view>

namespace tarnlex::mcp_host::agent_texts {

inline constexpr std::string_view kMissingProjectPath =
    "缺少 project_path 参数（新会话的工作目录绝对路径）";
// Takes the provider in question, then the installed ids joined as "a / b"; the second slot is
// empty when none is installed.
inline constexpr std::string_view kUnknownProvider =
    "未知的 provider_id「{}」（八成是拼写错了）。当前可用的是：{}";
// Takes the provider, then the installed ids. check_installed fills the second slot with a hint of
// its own when that list is empty.
inline constexpr std::string_view kProviderNotInstalled =
    "「{}」在这台机器上没检测到，起了也是空 Tab —— 会话永远不会开始跑，你会一直等到 watcher 超时。改用已装的：{}，或先去 Tarnlex 设置里装上它。";
// Used in autorun mode alone. The auto_submit=false it recommends turns the mode into prefill,
// which skips this check.
inline constexpr std::string_view kDashPrompt =
    "prompt 不能以 - 开头：它会作为命令行参数传给 CLI，被当成开关。改写开头，或传 auto_submit=false 只把它填进输入框。";
// Answers a prompt that reads_as_subcommand accepts, so "setup-token" gets it as well as "update";
// one space in the prompt is enough to avoid it.
inline constexpr std::string_view kWordPrompt =
    "prompt 不能只是一个英文单词：它会作为命令行参数传给 CLI，被当成子命令（如 update、mcp、logout）。写成一句话，或传 auto_submit=false 只把它填进输入框。";
// Applies in all three modes, unlike the two prompt texts above.
inline constexpr std::string_view kDashModel = "model 不能以 - 开头：它会被 CLI 当成开关。";
// A note in a successful result with started=false and a null sessionId, not a tool error.
inline constexpr std::string_view kStartNotSent =
    "主应用 UI 未就绪，无法启动（此能力仅在 Tarnlex App 运行时可用）。";
inline constexpr std::string_view kStartAutorun =
    "已请求 Tarnlex 主窗口新建并启动该自主会话：会开一个新 Tab、启动 CLI、就绪后自动喂入 prompt 并回车跑。记住返回的 sessionId：查进展用 read_session_transcript(id=sessionId)，追加指令/驳回意见用 send_to_session(session_id=sessionId, …)（会排进该会话队列、等它答完自动发出，上下文不丢）。";
// Chosen when there is a prompt and auto_submit is false.
inline constexpr std::string_view kStartPrefill =
    "已请求 Tarnlex 主窗口新建会话并把 prompt【只填进输入框、不提交】，等用户复核后自己回车。";
// Chosen when the prompt is absent or blank, whatever auto_submit says.
inline constexpr std::string_view kStartBlank =
    "已请求 Tarnlex 主窗口新建一个【空白会话】：会开一个新 Tab 并启动 CLI，不注入任何内容，等用户自己输入。";
inline constexpr std::string_view kSendMissingSession =
    "缺少 session_id 参数（目标会话 id：start_agent_session 的返回值，或 list_sessions 查到的 id）";
inline constexpr std::string_view kSendMissingMessage =
    "缺少 message 参数（要发给该会话的内容）";
// session_row formats this through fmt::runtime, so the compiler does not check it: a second
// automatic slot would throw only once a session is really missing.
inline constexpr std::string_view kSendNoSession =
    "会话 {} 不存在（先用 list_sessions 确认 id，或用 start_agent_session 新开一个）";
// Needs both a tab known to be closed and a page that is not ready. With no picture yet, the send
// goes on and ends in kSendNotQueued instead.
inline constexpr std::string_view kSendCannotOpen =
    "会话 {} 没有打开的 Tab，而主应用 UI 未就绪、无法自动打开 —— 消息发不出去。等 Tarnlex 主窗口起来后重试。";
inline constexpr std::string_view kAutoOpenFailed =
    "自动打开会话失败: {}";
// Comes with queued=false in a successful result, so an agent has to read that field and not just
// look for an error.
inline constexpr std::string_view kSendNotQueued =
    "主应用 UI 未就绪，消息没有送出（此能力仅在 Tarnlex App 运行时可用）。";
// Outranks the confirm note: a message sent with require_confirm to a tab that was just opened
// gets this text, and the result's mode still says "confirm".
inline constexpr std::string_view kSendAutoOpened =
    "该会话原本没有打开的 Tab，已自动为你打开并把消息排进队列 —— 但 CLI 需要几秒到十几秒才能启动完，消息要等它就绪才会真正写进去。别急着判断「没生效」，隔一会儿用 read_session_transcript 看 totalMessages 有没有增长。";
// Outranks the interrupt notes; when both were asked for, interruptFirst in the result still shows
// the second.
inline constexpr std::string_view kSendConfirm =
    "已排入该会话的任务队列，但处于【确认模式】：需要人在队列面板点「发送下一条」才会真正发出。";
// The three interrupt parts are joined in this order, with blank lines between them, into one
// note.
inline constexpr std::string_view kInterrupt1 =
    "已请求【先打断再发】：若目标当下确实在输出，会先收到一个 ESC，等它停下来、终端回到空闲，这条消息再自动发出并回车（通常几秒内）。";
inline constexpr std::string_view kInterrupt2 =
    "⚠️ 两件事别搞错：① interruptFirst 只表示**本次请求了打断**，不表示打断已生效 —— 目标当下若本来就不在输出，前端不会发这个 ESC（对空闲的 CLI 敲 ESC 只会清掉输入框）；② ESC 打不断的情况是存在的（CLI 卡死 / 不响应 ESC），那时消息会一直排在队列里等。隔几秒用 get_session_status 看 state 有没有从 running 变走，再用 read_session_transcript 核实。";
inline constexpr std::string_view kInterrupt3 =
    "🔴 被打断意味着它正在做的事**就地作废**（改了一半的文件不会回滚）。只在确认方向错了、让它继续跑纯属浪费时才用；只是「补充下一步」就别传这个参数。";
// With kQueue2 this makes the ordinary note, for a message queued to a tab that was not just
// opened, without confirmation or interruption.
inline constexpr std::string_view kQueue1 =
    "已排入该会话的任务队列，等它当前这轮回答完、终端回到空闲即自动发出并回车。⚠️ 这是【排队】不是【立即送达】：目标正在长时间作业时可能要等几分钟。另外目标会话必须还开着 Tab；已被关掉的会话收不到（先用 open_session 打开）。队列若因余额不足等原因被暂停，消息会一直滞留到恢复。";
inline constexpr std::string_view kQueue2 =
    "🔴 **怎么确认真送到了**：只认 read_session_transcript 的 totalMessages 增长、或 grep 到你发的内容。**不要拿 get_session_status 的 state/queued 当送达凭证** —— queued=0 只说明「队列里没积压」，它既可能是发出去了、也可能是这条刚被取走还没写进终端；state=running 也可能是它上一轮的尾巴。刚 open_session 拉起时 CLI 还在启动，这时候发的消息要等 CLI 就绪才会真正写进去。";
inline constexpr std::string_view kControlMissingSession =
    "缺少 session_id 参数（目标会话 id）";
// The slot takes the list built from kActions, so a new action appears here by itself.
inline constexpr std::string_view kControlMissingAction =
    "缺少 action 参数，可选：{}";
// Takes the action as given after trimming, then the list of allowed ones.
inline constexpr std::string_view kControlBadAction =
    "不支持的 action「{}」，可选：{}";
inline constexpr std::string_view kControlMissingKey =
    "action=\"key\" 必须带 key 参数，可选：{}";
// The key is shown as it was compared, trimmed and in lower case: "F1" comes back as "f1".
inline constexpr std::string_view kControlBadKey =
    "不支持的按键「{}」，可选：{}";
// Formatted at run time by session_row like kSendNoSession, with the id as its one argument.
inline constexpr std::string_view kControlNoSession =
    "会话 {} 不存在（先用 list_sessions 核对 id）";
// The numbered slot lets one id fill both places. fmt does not allow {0} and {} in the same
// string, so a further slot here must be numbered too.
inline constexpr std::string_view kControlNoTab =
    "会话 {0} 当前没有打开的 Tab，控制指令无处可发。先 open_session(id=\"{0}\") 打开、等它起来（get_session_status 看到 state 不再是 dead）再控制。";
inline constexpr std::string_view kControlNotSent =
    "主应用 UI 未就绪，控制指令没有送出（此能力仅在 Tarnlex App 运行时可用）。";
// Takes the action, a suffix for the key and the session id. For Enter the start reads 「key」（按键
// enter）; for other actions the suffix is empty.
inline constexpr std::string_view kControlSent =
    "已向该会话的终端直接发出「{}」{}。⚠️ 这是**直写终端**、不排队、不等空闲，也**没有回执** —— 发出去了不代表 CLI 按预期反应了。隔几秒用 get_session_status(session_ids=[\"{}\"]) 看 state 是否变了、或 read_session_transcript 看正文，别默认它成功了。";
// Outranks the missing-id note, because without a picture each state in the result is unknown.
inline constexpr std::string_view kStatusNoPicture =
    "⚠️ 前端从未上报过运行态（Tarnlex 主窗口没运行，或刚启动还没推第一份快照）—— 所有 state 都是 unknown，不能据此判断会话死活。";
// Takes the place of the legend in note, but the result carries the legend in stateLegend as well,
// so the agent still has it.
inline constexpr std::string_view kStatusMissingIds =
    "有 id 在 missingIds 里 —— 这些会话在数据库里根本不存在（八成是 id 记错了），先用 list_sessions 核对。其余会话的 state 见下方图例。";
// Also the answer when the argument is there but is not an array.
inline constexpr std::string_view kWatchMissingIds =
    "缺少 watch_session_ids 参数（要盯的会话 id 数组，来自 start_agent_session 的返回值）";
// One such element refuses the whole call, whereas get_session_status skips it.
inline constexpr std::string_view kWatchBadElement =
    "watch_session_ids 里含空项或非字符串";
// Left for an array without elements, since a blank element is refused before this test.
inline constexpr std::string_view kWatchEmpty =
    "watch_session_ids 不能为空";
// Takes the limit, then the number of ids counted after duplicates are removed.
inline constexpr std::string_view kWatchTooMany =
    "一次最多盯 {} 个会话，收到 {}";
// Also reached when the id to notify was filled in from the caller.
inline constexpr std::string_view kWatchSelf =
    "notify_session_id 不能出现在 watch_session_ids 里（自己等自己必然死等）";
inline constexpr std::string_view kWatchNotifyMissing =
    "notify_session_id {} 不存在";
// Names the first missing id; the check stops there.
inline constexpr std::string_view kWatchWatchedMissing =
    "watch_session_ids 里的 {} 不存在（先用 list_sessions 核对 id）";
// The same numbered slot twice, as in kControlNoTab, filled by the one id.
inline constexpr std::string_view kWatchNotifyNoTab =
    "notify_session_id {0} 当前没有打开的 Tab，唤醒事件无处投递（登记了也是白等）。先用 open_session(id=\"{0}\") 把它打开再登记。";
inline constexpr std::string_view kWatchNoNotify =
    "缺少 notify_session_id 参数（跑完后要唤醒谁——编排场景就是你自己这个会话的 id）。             本该由系统自动填成你自己（TARNLEX_SESSION_ID），但这次没拿到 ——              多半是你的 CLI 不是由 Tarnlex 启动的（外部终端直接跑的），或是 Tarnlex 的 MCP 接入不是 stdio 形态、codex 版本过旧（这两种情况下 Codex 拿不到身份）。             此时请显式传入：先 list_sessions 找到你自己那条会话的 id。";
// Travels in its own field alreadyIdleWarning, next to note and not in its place.
inline constexpr std::string_view kAlreadyIdleWarning =
    "⚠️ 上面 alreadyIdle 里的会话**此刻就是空闲的**（没在跑、队列也空），很可能在你登记之前就已经跑完了 —— 唤醒只认「从跑到停」的跳变，已经停住的不会再触发一次。这几个**不会**给你挂 watcher（挂了也是死等），系统会立刻给你补推一条 status=idle 的事件。所以：别等它们，现在就 read_session_transcript 读产出做裁决。其余会话的 watcher 已正常登记。";
// Returned once the watch event was emitted without failure; the tool does not wait for the page
// to confirm it.
inline constexpr std::string_view kWatchSent =
    "已登记。🔴 现在**就停下别再动了**——不要轮询、不要反复 read_session_transcript 问「好了吗」，那样纯烧 token。被盯的会话每跑完一个，Tarnlex 会自动把一条 [AGENT-EVENT] 消息发进你的输入框把你叫醒（每个会话各叫一次）。醒来后再读产出、做裁决、派下一步（派之前先看 contextPercent 定「复用还是另开」，判据见 get_session_status 的 stateLegend），并**对新派的活再调一次本工具**。本工具默认是**追加**：再调一次只会新增等待，不会动你之前登记的（要显式作废才传 replace_existing=true）。同一个会话重复登记会自动去重，不会被叫醒两次。超时／目标会话被关掉也会推事件通知你，不会让你无声干等。另：被盯的会话若 90 秒内一次都没开始跑（CLI 起不来 / 没登录 / key 失效 / 额度耗尽 / 卡在权限弹窗），会提前推一条 status=stalled 的事件叫你，不必等到 timeout_min。";
inline constexpr std::string_view kWatchNotSent =
    "主应用 UI 未就绪，watcher 没登记上（此能力仅在 Tarnlex App 运行时可用）。";

// What each state of get_session_status means and what to do in it; 22 lines.
inline constexpr std::string_view kStateLegend =
    "state 取值与处置：\n"
    "· running        — 正在回答。此刻发指令会排队等它答完。\n"
    "· idle           — 正常答完一轮，可以读产出、派下一步。\n"
    "· awaiting-input — **停在交互确认上**（权限弹窗 / 信任目录 / 选项菜单），它在等按键不是等文字。用 control_session(action=\"key\") 操作菜单；直接 send_to_session 发文字会被当成菜单输入把选项顶飞。\n"
    "· rate-limited   — 撞了额度 / 限流。**此时发任何指令都是白发**，等窗口重置或让用户换 API 档案。撞额度**不会**唤醒你（那条通知你也办不成事，且多半你自己的额度也一起用完了）：系统扣住不发、并保住那个 watcher，等额度恢复它把这一轮真正跑完时再叫你。所以这条只在你主动查状态时看得到 —— 知道它卡住了即可，别重派，等就是了；真等太久 watcher 的 timeout 会兜底叫你。\n"
    "· auth-expired   — 该会话的**登录掉了**（`Please run /login` / OAuth 过期）。**只有人能修**：要用户去那个 Tab 里重新登录（终端模式跑 `/login`，聊天模式点提示条上的「重新登录」），或换一个 API 档案。别重发、别催、别 control_session(continue) —— 每发一次都是瞬间再报一次同样的错，白烧一轮推理。系统已经把该会话的任务队列暂停住了（排着的消息会等在那儿不投进去），用户重新登录后在那个 Tab 里手动发一次（终端模式敲一次回车，聊天模式发一条消息）即自动恢复。\n"
    "· busy           — **它其实还在跑**（前台工具没返回，或 spinner 还在转）。这种状态**不会**唤醒你；查到它说明它还在干活，**等着就行**。别 send_to_session 去推它——会打断它自己的计划（它正等那个命令的结果继续往下做）。\n"
    "· idle-with-background — 这一轮**停了**（回到空输入框），但屏幕状态行上还挂着没回收的后台 shell。🔴 那个 shell 有两种完全相反的含义，**屏幕上分不开，只有你能分**：①忘了收的垃圾进程（起了 serve / dev server 没收尾）——这一轮就是正常跑完的，照常读产出、派下一步；②它自己起的后台构建 / 探针，跑完会把它叫醒接着做一大段——这时催它会打断计划。分辨方法：read_session_transcript 看它最后一段在等什么、收没收尾，配合产出本身（该落的文件 / 提交在不在）。🔴 **别因为这条就默认它失败了要重发**——大多数情况是①，产出是完整的。判定是②时别发消息，**必须重新 watch_session** 才等得到它下一次归位（watcher 是一次性的，叫醒你这一次就已经把它消耗掉了，不补挂就再也没人叫醒你）。\n"
    "· retrying       — 请求失败，CLI **正在自己倒计时重试**，这一轮还没结束。催它、重发都没用（它本来就在重试）。处于此状态的会话**不会**唤醒你；查到它说明它还在重试中，等着即可，久久不成才要让用户查网络 / 换档案。\n"
    "· failed         — 这一轮**失败了**（API 报错 / 连接中断），**它没有产出** —— 别去读 transcript 找成果，那里只有报错。这与「跑完了」是两回事：任务根本没做。用 send_to_session 把这一步原样重发（上下文还在，不必新开）；连续失败多次多半是网络或档案问题，要让用户介入。\n"
    "· context-full   — 上下文吃紧，CLI 在等一个「继续」或建议 /compact。用 control_session(action=\"continue\") 推它一把。\n"
    "· crashed        — CLI 已退出，PTY 里只剩裸 shell，发消息只会被 shell 当命令执行。用 control_session(action=\"restart\") 重启。\n"
    "· dead           — 没有打开的 Tab，收不到 send_to_session。先 open_session 拉起。\n"
    "· unknown        — 读不出状态。**别当成已经跑完**，先读 transcript，必要时让用户去那个 Tab 看一眼。\n"
    "其余字段：isYou=true 的那条就是**你自己**（要唤醒自己 / 给自己留言时用它，别再按标题猜）；    parentSessionId = 派它出来的会话，childSessionIds = 它派出去的子会话 ——     这两个由系统在 start_agent_session 时记账，**你的上下文被 compact 压掉后靠它们重建整棵编排树**；    queued>0 = 还有消息排在队列没发出；paused=true = 队列被暂停（如余额不足），投进去会滞留；stopDetail = 屏幕上支撑该判定的那一行原文；idleSec = 快照时刻已静默多少秒（当前值 = idleSec + snapshotAgeSec）；snapshotAgeSec = 这份运行态数据有多旧（秒）。\n"
    "🔴 contextPercent（上下文占用 0–100，空=测不到）—— **派下一步前先看它**，它决定该复用还是另开：\n"
    "· < 50  —— 可以复用：send_to_session 让它接着干，省掉一次固定前缀（CLAUDE.md + 技能表 + MCP 工具定义）的开销，它也不必重新理解上下文。\n"
    "· 50–70 —— 只有「下一步确实要用到它这一步的上下文」（改同一批文件 / 要用它刚得出的结论）才复用；否则 start_agent_session 另开。\n"
    "· > 70  —— **一律另开**。再塞下去会触发 compact，那会把它前面几步的产出一起压没，比另开还糟。\n"
    "⚠️ 另开不等于丢信息：你已经 read_session_transcript 读过它的产出了，把关键结论写进新会话的任务书即可 —— 承接上下文的责任在**你的任务书**，不在会话连不连续。\n"
    "⚠️ 「实现 → 验收」这一跳**必须另开**，与占用多少无关：验收方看过实现方的全部思路和自辩就会被带偏，而独立复核正是异构验收的全部价值。\n"
    "🔴 判断会话死活**只信本工具**。别拿 read_session_transcript 的内容去推运行态 —— 「末条是工具调用、没有收工总结」既可能是它还在干活，也可能是它已经停了，transcript 分不出这两者。";

}  // namespace tarnlex::mcp_host::agent_texts
