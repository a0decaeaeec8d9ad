/*
 * Runs the tools that open, list, share and close browser tabs, and joins them with the page tools
 * in one table by name. Ownership, device choice and the tab list live in the browser module,
 * keyed by the tab's label, so the functions here pass labels around and keep no state. Opening
 * has two halves: open_tab records device and owner under a fresh label and tells the page to
 * build the tab, then a later look answers through done. Sharing and closing pass
 * check_target_label first and turn the browser's tagged error text into a tool failure.
 */
#include "mcp_host/browser_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "browser/devices.h"
#include "browser/devtools.h"
#include "browser/errors.h"
#include "browser/labels.h"
#include "browser/page.h"
#include "browser/tabs.h"
#include "browser/url.h"
#include "browser/views.h"
#include "core/log.h"
#include "core/text.h"
#include "mcp_host/host_call.h"
#include "mcp_host/log_target.h"
#include "mcp_host/page_events.h"
#include "platform/window.h"

namespace tarnlex::mcp_host {
namespace {

using nlohmann::json;

// The long text answers calls that open or target a tab; listing uses the short one below.
constexpr std::string_view kNotReadyLong = "Tarnlex 主窗口未就绪（此能力仅在 App 运行时可用）";
constexpr std::string_view kNotReady = "Tarnlex 主窗口未就绪";

// opened_tab joins this note, the platform warning, the device sentence and kUsageNote with no
// separator, so each text has to bring its own closing punctuation.
constexpr std::string_view kOpenedNote =
    "已在【会话浏览器】新开一个标签页（全局单窗多标签，可拖到主窗外/另一屏，不遮挡终端会话）。";
constexpr std::string_view kUsageNote =
    "url 支持网址(example.com)、file:// 及本地绝对路径(/home/me/report.html)。预览本地文件请用 browser_open 直接打开"
    "（file:// 作初始 URL）；勿用 browser_navigate 从 http 页跳 file://（浏览器禁止跨协议跳转）。打包后的 SPA(ES Module)在 "
    "file:// 下仍需本地 HTTP 服务器。用此 label 调 browser_navigate / browser_eval / browser_eval_result / browser_screenshot "
    "/ browser_snapshot 等操作。";
constexpr std::string_view kForcedDesktopNote = "已强制 PC 画幅打开（本次忽略此站的设备记忆与页面探针的自动判定）。";
// Also the answer for a device name that device_mode_of does not know, since such a tab gets no
// recorded mode.
constexpr std::string_view kAutomaticNote =
    "画幅由后端自动判定（站点记忆 / 发起会话的项目依赖 / 页面特征探针）：移动端 H5 会自动切成手机画幅并在浏览器里提示用户，可用 "
    "browser_set_device 手动改。";

// Writes *label only when it returns none; on a failure the caller's string stays as it was.
std::optional<ToolFailure> required_label(const json& args, std::string* label) {
    auto text = text_arg(args, "label");
    if (!text) return missing_arg("label");
    *label = std::move(*text);
    return std::nullopt;
}

// The owning session: the caller's id unless it is blank.
std::optional<std::string> opener_of(const RpcReq& call) {
    // Trimming only decides whether the id is blank; the id itself is returned with its blanks
    // intact, so that it still equals the caller's id elsewhere.
    if (call.caller_session_id && !core::trim(*call.caller_session_id).empty()) return call.caller_session_id;
    return std::nullopt;
}

// The "embed-" start matters: check_target_label reads it to look for a view rather than a window.
std::string new_tab_label() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which becomes 0 so that no minus sign enters
    // the label.
    auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return fmt::format("embed-ext-{}", nanos);
}

// The device of the new tab as the caller asked; the sentence that tells what was decided.
std::string decide_device(const std::string& label, const std::optional<std::string>& device) {
    if (!device || core::trim(*device).empty()) return std::string(kAutomaticNote);
    // The "off" words are tested before the mode lookup because they name no mode: they only mark
    // the label as desktop by explicit wish.
    if (browser::is_device_off(*device)) {
        browser::mark_explicit_desktop(label, true);
        return std::string(kForcedDesktopNote);
    }
    auto mode = browser::device_mode_of(*device);
    if (!mode) return std::string(kAutomaticNote);
    browser::set_tab_device_mode(label, *mode);
    // Clears the desktop mark for a fixed desktop viewport too, because that choice is carried by
    // the recorded mode and not by the mark.
    browser::mark_explicit_desktop(label, false);
    if (mode->mobile) return fmt::format("已按 {} 的手机画幅打开。", mode->label);
    return fmt::format("已按「{}」的桌面固定视口打开：页面按该宽高渲染，与窗口实际大小无关；未开触摸模拟、未覆写 UA。", mode->label);
}

// A tab's entry in the browser's registry as the host call reads it; none without an entry.
std::optional<TabOwnership> ownership_of(std::string_view label) {
    auto entry = browser::tab_owner(std::string(label));
    if (!entry) return std::nullopt;
    return TabOwnership{entry->owner, {entry->shared_with.begin(), entry->shared_with.end()}, entry->shared_with_everyone};
}

// A notice to the page: a page that cannot take it changes nothing for the agent.
void emit_activity(std::string_view kind, std::string_view label, std::string_view tool) {
    (void)emit_to_page(kAiActivityEvent, {{"kind", kind}, {"childLabel", label}, {"tool", tool}});
}

// browser_open's answer once its wait has ended, whether or not the tab came.
json opened_tab(const std::string& label, const std::string& url, const std::string& sentence) {
    // Sent even when the wait ended without the tab, as the answer below is the same in both
    // cases.
    emit_activity("open", label, "browser_open");
    core::log::info(kLogTarget, "[embed] 已请求打开独立浏览器窗 {} → {}", label, url);
    json automation = browser::capabilities();
    std::string warning;
    // A missing "full" member counts as false, so the agent gets the warning unless full support
    // is stated.
    if (!automation.value("full", false))
        warning = fmt::format(
            "\n⚠️ 本平台（{}）内置浏览器不支持 Chrome DevTools Protocol：截图/快照/点击/输入/断言等工具会返回 [unsupported]，**重试无效，请直接改用 "
            "browser_eval 执行 JS 取值或操作**（该通道跨平台可用）。详见返回值的 automation 字段。",
            automation.value("platform", std::string("非 Windows")));
    // The viewport is described here, after the wait, and not when the device was chosen. The
    // warning has to be built earlier, because automation is moved into this answer.
    return json{{"label", label},
                {"url", url},
                {"device", json(browser::describe_viewport(label))},
                {"automation", std::move(automation)},
                {"note", fmt::format("{}{}{}{}", kOpenedNote, warning, sentence, kUsageNote)}};
}

// Hands done on with the default wait; open_tab is separate so that a caller can pass another
// LookPlan.
void browser_open_tool(const startup::AppState&, const RpcReq& call, const TokenScope&, ToolDone done) {
    open_tab(call, std::move(done));
}

ToolOutcome browser_list_windows_tool(const startup::AppState&, const RpcReq& call, const TokenScope&) {
    if (auto refused = browser_not_ready(kNotReady)) return std::unexpected(*refused);
    json windows = json::array();
    for (const auto& label : browser::view_labels()) {
        // View labels include more than tabs: a developer tools view is left out even if its label
        // also passes as an embed label.
        if (!browser::is_embed_label(label) || label.starts_with(browser::kDevtoolsLabelPrefix)) continue;
        auto tab = ownership_of(label);
        // A view without a registry entry has no owner to compare with and is listed for each
        // caller; one with an entry is listed only if tab_visible_to accepts the caller's session.
        if (!tab || tab_visible_to(*tab, call.caller_session_id)) windows.push_back(label);
    }
    // Read before the move in the next statement: a moved-from json value is null, and empty() on
    // null is true, so the note would claim there are no tabs even when some are listed.
    const bool none = windows.empty();
    return json{{"windows", std::move(windows)},
                {"note", none ? "当前没有你可操作的浏览器标签页。直接用 browser_open(url) 在会话浏览器里开一个标签页（AI 自己开，不用让用户点 🌐）。"
                              : "用其中一个 label 调 browser_navigate / browser_eval / browser_eval_result 等。默认只列本会话自己的面板（别的会话的面板不在此列，除非对方 "
                                "browser_share 给了你）。"}};
}

ToolOutcome browser_share_tool(const startup::AppState&, const RpcReq& call, const TokenScope&) {
    std::string label;
    if (auto missing = required_label(call.args, &label)) return std::unexpected(*missing);
    auto target = text_arg(call.args, "target");
    // Its own message instead of missing_arg, because the agent has to learn both accepted forms:
    // a session id or "all".
    if (!target) return tool_failure(kind::kError, "缺少 target 参数（目标会话 id 或 \"all\"）");
    if (auto refused = check_target_label(label)) return std::unexpected(*refused);
    // share_tab receives the caller's session beside the target; its refusal comes back as text,
    // which split_error_kind takes apart into kind and message.
    if (auto shared = browser::share_tab(label, call.caller_session_id, *target); !shared)
        return std::unexpected(split_error_kind(shared.error()));
    return json{{"ok", true}, {"label", label}, {"sharedWith", *target}};
}

ToolOutcome browser_close_tool(const startup::AppState&, const RpcReq& call, const TokenScope&) {
    std::string label;
    if (auto missing = required_label(call.args, &label)) return std::unexpected(*missing);
    if (auto refused = check_target_label(label)) return std::unexpected(*refused);
    // Reached only for a label whose view or window exists, so a second close of the same label
    // normally ends in check_target_label with kNotFound.
    if (auto closed = browser::close_tab(label, false); !closed) return std::unexpected(split_error_kind(closed.error()));
    return json{{"ok", true},
                {"label", label},
                {"note", "标签页已关闭，该 label 从此失效（再用它调任何 browser_* 会返回 [notfound]）。所有标签页都关完时，浏览器宿主窗会一并关掉。"}};
}

// The host call's view of the browser: the tab registry, the activity event, the failure ring.
class RegistrySide : public BrowserSide {
public:
    std::optional<TabOwnership> tab_ownership(std::string_view label) override { return ownership_of(label); }
    // "act" tells the page that a tool works on an existing tab; opened_tab sends "open" for a new
    // one.
    void ai_activity(std::string_view label, std::string_view tool) override { emit_activity("act", label, tool); }
    void record_tool_failure(BrowserToolFailure failure) override {
        browser::record_tool_failure(failure.tool, std::move(failure.label), std::move(failure.kind), failure.message);
    }
};

}  // namespace

std::optional<ToolFailure> browser_not_ready(std::string_view fallback) {
    // The tab surfaces serve as the sign that the browser is installed; while they are null,
    // callers get the fallback as a plain error.
    if (browser::tab_surfaces()) return std::nullopt;
    return ToolFailure{kind::kError, std::string(fallback)};
}

std::optional<ToolFailure> check_target_label(const std::string& label) {
    // Decides two things: which prefixes are accepted, and below, which kind of target must exist.
    const bool embed = label.starts_with(browser::kEmbedPrefix);
    if (!embed && !label.starts_with(browser::kPreviewWindowPrefix))
        return ToolFailure{kind::kError, fmt::format("只能操作预览窗 extbrowser-* 或嵌入面板 embed-*，收到 label: {}", label)};
    // Comes after the prefix test, so a malformed label is named as such even without a browser,
    // and before the existence test, so a missing browser is not reported as a missing tab.
    if (auto refused = browser_not_ready(kNotReadyLong)) return refused;
    // An embedded tab lives as a view inside the host window, while a preview is a platform window
    // of its own; each is looked up in its own place.
    if (embed ? browser::view_alive(label) : platform::window_exists(label)) return std::nullopt;
    return ToolFailure{kind::kNotFound, fmt::format("预览目标不存在: {}（先用 browser_list_windows 拿 label）", label)};
}

// Each path calls done once: at once on a failure, or from the finishing step of look_until. The
// argument and readiness checks come before any label is made, so a refused call leaves nothing in
// the registry.
void open_tab(const RpcReq& call, ToolDone done, LookPlan wait) {
    auto url_text = text_arg(call.args, "url");
    if (!url_text) return done(std::unexpected(missing_arg("url")));
    auto url = browser::normalize_url(*url_text);
    if (!url) return done(tool_failure(kind::kError, fmt::format("无效地址: {}", url.error())));
    if (auto refused = browser_not_ready(kNotReadyLong)) return done(std::unexpected(*refused));
    auto owner = opener_of(call);
    // Stays unset when the caller gave no flag and goes to the page as null, which keeps "not
    // said" apart from an explicit false.
    auto proxy = flag_arg(call.args, "proxy");
    auto label = new_tab_label();
    // Device and owner are recorded before the page is told, so that both are already in place
    // when the page starts to create the tab under this label.
    auto sentence = decide_device(label, text_arg(call.args, "device"));
    browser::register_tab_entry(label, owner);
    // The registry entry stays when the notice fails: the label is taken either way.
    if (auto failed = emit_to_page(kOpenDetachedEvent, {{"url", *url},
                                                        {"childLabel", label},
                                                        {"ownerSessionId", owner ? json(*owner) : json(nullptr)},
                                                        {"forceProxy", proxy ? json(*proxy) : json(nullptr)}}))
        return done(tool_failure(kind::kError, fmt::format("打开浏览器标签页失败: 通知前端建独立浏览器窗失败: {}", *failed)));
    // The front-end creates the tab; an agent may go on even when it never does. The page exists
    // a while before the tab is listed, and the list is what the agent and the user look at next.
    const auto listed = [label] {
        // Collects the tabs anew at each look, as the tab appears between looks. The label is
        // captured by copy because the looks can run after open_tab has returned.
        auto tabs = browser::collect_tabs().tabs;
        return std::any_of(tabs.begin(), tabs.end(), [&](const browser::BrowserTab& t) { return t.childLabel == label; });
    };
    // The finishing step owns the url, sentence and done for the same reason; it must not refer to
    // call or to locals.
    look_until(listed, wait, call.abandoned,
               [label, url = std::move(*url), sentence = std::move(sentence), done = std::move(done)](bool) mutable {
                   // The ignored bool is the result of the wait, which does not change the answer.
                   done(opened_tab(label, url, sentence));
               });
}

// The shared ending for operations that return Fallible<json>: data passes through, an error text
// becomes a failure with its kind.
ToolOutcome browser_outcome(Fallible<json> result) {
    if (result) return std::move(*result);
    return std::unexpected(split_error_kind(result.error()));
}

std::map<std::string_view, AnyToolArm> browser_tool_arms() {
    std::map<std::string_view, AnyToolArm> arms;
    // The page tools go in first, and emplace keeps an existing entry, so a name used twice would
    // keep the page tool's arm.
    for (auto& [name, arm] : browser_page_tool_arms()) arms.emplace(name, std::move(arm));
    // The one arm of the four added here that is asynchronous, since it answers after a wait; the
    // other three return their outcome directly.
    arms.emplace("browser_open", AsyncToolArm(browser_open_tool));
    arms.emplace("browser_list_windows", ToolArm(browser_list_windows_tool));
    arms.emplace("browser_share", ToolArm(browser_share_tool));
    arms.emplace("browser_close", ToolArm(browser_close_tool));
    return arms;
}

// RegistrySide has no fields, so one shared object can serve all calls.
void install_browser_side() { set_browser_side(std::make_shared<RegistrySide>()); }

}  // namespace tarnlex::mcp_host
