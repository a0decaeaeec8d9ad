// The browser tools that act on a tab's page: input, waits and dialogs; file transfer; cookies and
// storage; extraction, mocking, replay, assertions, frames and element shots. Every top-level
// field reaches the host under its own key (absent ones as null); list items go as objects with
// only the members given.
#include "mcp_server/tool_families.h"

namespace tarnlex::mcp_server {

namespace {

// Every tool record in this family starts with this field, so the target tab always goes under the
// key "label" and only the wording of its description varies between tools.
Field page_label(std::string description) { return {"label", FieldKind::text, true, std::move(description)}; }
// A required text field. It serves both tool arguments and members of list items, such as the
// "name" of an extracted field. Both strings are taken by value and moved on, so callers can pass
// literals.
Field page_text(std::string key, std::string description) { return {std::move(key), FieldKind::text, true, std::move(description)}; }
// A required number, used for the x and y of the coordinate tools. The kind is f64 because
// viewport positions can be fractional; an integer kind would have no room for a value such as
// 120.5.
Field page_number(std::string key, std::string description) { return {std::move(key), FieldKind::f64, true, std::move(description)}; }
// The kind is a parameter because optional fields here range from text and booleans to lists,
// numbers and free JSON. An absent top-level field still travels as null, so its description is
// where an agent learns what leaving it out means.
Field page_optional(std::string key, FieldKind kind, std::string description) {
    return {std::move(key), kind, false, std::move(description)};
}
// A list of objects. With an item record, the field keeps the pointer and the last member is
// false; with nullptr, the last member is true and the shape of an item is told only in the
// description. So "cookies" gives {nullptr, true} and "fields" gives {&extract_field, false}. The
// item record is passed by address and has to outlive the catalogue's use of it.
Field page_items(std::string key, bool required, const Record* item, std::string description) {
    return {std::move(key), FieldKind::item_list, required, std::move(description), item, item == nullptr};
}

// The label text of the page tools; the first ones of the family say less.
constexpr const char* kPageLabel = "预览窗/嵌入面板 label。";
// Used by the click, type, click_at and tap records; from wait_for onwards the records use the
// longer text, which also names embedded panels.
constexpr const char* kShortLabel = "预览窗 label。";

// Hands the catalogue the address of the record, so the argument must be an object that lasts. A
// temporary would also bind to this const reference, and would leave the catalogue with a dangling
// pointer. The null last member is the slot for a function that reshapes arguments; no tool of
// this family has one.
void add_page_tool(Catalogue& catalogue, std::string name, std::string description, const Record& record) {
    catalogue.add({std::move(name), std::move(description), &record, nullptr});
}

}  // namespace

// Adds the family's tools to the catalogue in the order written. The records are function-local
// statics: they are built when control first reaches them and live until the program ends, so the
// addresses given to the catalogue stay valid after this returns. A second call would reuse the
// same records but add every tool again.
void add_browser_action_tools(Catalogue& catalogue) {
    // Input, waits and dialogs.
    static const Record click{"BrowserClickArgs", {page_label(kShortLabel), page_text("selector", "CSS selector，点击命中的第一个元素（如 'button.submit' / '#login'）。")}};
    static const Record type{"BrowserTypeArgs",
                             {page_label(kShortLabel), page_text("selector", "CSS selector，聚焦命中的输入框（input/textarea）。"),
                              page_text("text", "要输入的文本（会先清空原内容）。")}};
    // The coordinates are relative to the viewport, not the document, so they hold only while the
    // page stays as the snapshot saw it. After a scroll of 200 pixels, an element listed at y 500
    // sits at y 300, and a new snapshot is needed.
    static const Record click_at{"BrowserClickAtArgs",
                                 {page_label(kShortLabel), page_number("x", "视口 X 坐标（来自 browser_snapshot 的 clickables[].x）。"), page_number("y", "视口 Y 坐标（来自 browser_snapshot 的 clickables[].y）。")}};
    static const Record tap{"BrowserTapArgs",
                            {page_label(kShortLabel), page_number("x", "视口 X 坐标（来自 browser_snapshot 的 clickables[].x）。"), page_number("y", "视口 Y 坐标（来自 browser_snapshot 的 clickables[].y）。")}};
    // Only the label is required, since the schema does not express "one of these or neither". The
    // choice follows from what is given: selector waits for an element, urlContains for the
    // address, and neither for the page to finish loading. The state matters only beside a
    // selector. By the stated limits, a timeoutMs of 500 counts as 1000 and one of 400000 as
    // 300000, without a message.
    static const Record wait_for{"BrowserWaitForArgs",
                                 {page_label(kPageLabel), page_optional("selector", FieldKind::text, "等这个 CSS selector 的元素（按 state 判定出现/消失）。与 urlContains 二选一。"),
                                  page_optional("state", FieldKind::text, "\"visible\"(默认，等元素出现且可见) 或 \"hidden\"(等元素消失/不可见)。"),
                                  page_optional("urlContains", FieldKind::text, "等 location.href 包含此子串（导航完成判定）。"),
                                  page_optional("timeoutMs", FieldKind::u64, "超时毫秒，默认 10000，主应用侧 clamp 到 1000~300000（超出会被**静默**钳到边界）。到点返回 [timeout]。")}};
    // All targets are optional and nothing here rejects a call that gives several, so the
    // descriptions carry the precedence: selector, then toBottom, then x and y. A call with both
    // selector "#list" and y 500 is meant to centre the element and ignore the 500.
    static const Record scroll{"BrowserScrollArgs",
                               {page_label(kPageLabel), page_optional("selector", FieldKind::text, "滚到此 CSS selector 元素居中（优先）。"),
                                page_optional("toBottom", FieldKind::boolean, "滚到页面底部（懒加载常用）。"),
                                page_optional("x", FieldKind::f64, "绝对横向滚动位置（selector/toBottom 都不传时用）。"),
                                page_optional("y", FieldKind::f64, "绝对纵向滚动位置。")}};
    // A single string holds the whole combination, modifiers first and joined by "+", so
    // Ctrl+Shift+Tab is one value and not a list of three.
    static const Record press_key{"BrowserPressKeyArgs", {page_label(kPageLabel), page_text("key", "键名或组合键：Enter / Tab / Escape / Backspace / Arrow{Up,Down,Left,Right} / Home / End /\n"
        "单字符，可加修饰：Ctrl+A / Ctrl+Shift+Tab / Shift+Enter。")}};
    static const Record hover{"BrowserHoverArgs", {page_label(kPageLabel), page_text("selector", "CSS selector，悬停命中的第一个元素（触发 hover 菜单/tooltip）。")}};
    // The value is matched against the option's value attribute, not its visible text: for an
    // option with value "CN" and text "China", the agent has to send "CN".
    static const Record select{"BrowserSelectArgs",
                               {page_label(kPageLabel), page_text("selector", "CSS selector，命中 <select> 下拉框。"),
                                page_text("value", "要选中的 option 的 value 值。")}};
    // The accept field is written out in full because page_optional stops after the description,
    // while this field also sets its last member to true, the default its text promises. The
    // nullptr and false before it are the same item members that page_items fills, here saying
    // that it is no list.
    static const Record dialog{"BrowserHandleDialogArgs",
                               {page_label(kPageLabel),
                                {"accept", FieldKind::boolean, false, "true=接受(确认/OK)，false=取消(dismiss)。不设默认 true（防 dialog 卡死）。", nullptr, false, true},
                                page_optional("promptText", FieldKind::text, "prompt 弹窗的回填文本（accept 时生效）。")}};
    add_page_tool(catalogue, "browser_click", "真实点击预览窗里 CSS selector 命中的元素（CDP Input 鼠标事件，触发 hover/mousedown/click 完整链，不受 CSP，比注入 .click() 真实）。例 selector: 'button[type=submit]' / '#login' / 'a.nav-home'。先 browser_snapshot 看有哪些可点元素。", click);
    // Input.insertText puts text in as an input method would, without a key press for each
    // character. A page that reacts to a key such as Enter therefore needs browser_press_key after
    // it.
    add_page_tool(catalogue, "browser_type", "聚焦预览窗里 CSS selector 命中的输入框，真实输入文本（CDP Input.insertText，触发 input/change，React 等受控组件也认；会先清空原内容）。例 selector: '#username' / 'input[name=q]'。先 browser_snapshot 看有哪些输入框。", type);
    // A coordinate can land on an overlay or a neighbour instead of the element meant, which is
    // why the text points the agent to the returned hit as a check on what was really clicked.
    add_page_tool(catalogue, "browser_click_at", "按视口坐标真实鼠标点击（CDP Input，mousePressed→mouseReleased）。selector 拿不到元素时的兜底——uni-app 等编译成 <uni-view> 非语义标签的页面用 browser_snapshot 的 clickables[]（{text,x,y}）按文本找到坐标后用本工具点。返回 hit={tag,text}（实际命中的元素）供核对点没点对。", click_at);
    add_page_tool(catalogue, "browser_tap", "按视口坐标派发真实触摸（CDP Input.dispatchTouchEvent，touchStart→touchEnd，浏览器输入管线级，非 JS 合成 TouchEvent）。uni-app @tap 等手势事件不认鼠标/合成事件时用；坐标来源同 browser_click_at（snapshot 的 clickables）。注意：H5 框架多在启动时按环境决定绑 touch 还是 click，@tap 不响应时先 browser_emulate_mobile 开移动模拟 + browser_navigate 重新加载，再 tap。", tap);
    // The second paragraph steers agents away from using a selector that never matches as a pause,
    // because that ends as a failure marked [timeout]. It sends them to a timed promise in
    // browser_eval_result, whose own text gives the same advice, so a change to one belongs in
    // both.
    add_page_tool(catalogue, "browser_wait_for", "等页面达成条件再继续（自动化稳定性命门，取代 sleep 猜时间）。三选一：selector(+state=visible默认/hidden 等元素出现/消失) / urlContains(等地址栏包含子串=导航完成) / 都不传(等 readyState=complete)。timeoutMs 默认 10000（clamp 1000~300000，超出静默钳到边界），超时返回 [timeout]。典型：点了登录→browser_wait_for(urlContains='/dashboard') 再断言；或填表前 browser_wait_for(selector='#username')。\n"
        "\n"
        "🔴 **要「单纯等 N 毫秒」别在这里编造不存在的 selector 制造超时**（`#__wait__` / `#__wait_nothing__` 之类）—— 那会被记成失败并返回 `[timeout]`，而该前缀的约定处置是「等 30s 重试一次」，与你的真实意图正好相反。固定延时改用 `browser_eval_result` 跑 `new Promise(r=>setTimeout(()=>r('ok'),3000))`。", wait_for);
    add_page_tool(catalogue, "browser_scroll", "滚动页面。selector=滚到该元素居中（优先）；toBottom=true 滚到底（触发懒加载/无限滚动加载更多）；否则按 x/y 绝对滚动。爬长列表/截图前露出目标元素时用。先 browser_snapshot 看结构。", scroll);
    add_page_tool(catalogue, "browser_press_key", "按键/组合键（CDP 真实键盘事件，比合成 KeyboardEvent 真实）。支持 Enter/Tab/Escape/Backspace/Delete/Arrow{Up,Down,Left,Right}/Home/End/PageUp/PageDown/单字符，可加 Ctrl/Shift/Alt/Meta 修饰（如 Ctrl+A 全选、Ctrl+Shift+Tab、Shift+Enter）。典型：输入框聚焦后 browser_press_key('Enter') 提交搜索。", press_key);
    add_page_tool(catalogue, "browser_hover", "悬停到 CSS selector 命中的元素（CDP 真实鼠标移动，触发 hover 下拉菜单/tooltip）。例：悬停导航项展开二级菜单后再 browser_click。先 browser_snapshot 看结构。", hover);
    add_page_tool(catalogue, "browser_select", "设置 <select> 下拉框的值（派发 input/change，受控组件也认）。value 必须是某个 <option> 的 value 属性值。先 browser_snapshot 看下拉框的 selector 和可选值。例：browser_select(selector='#country', value='CN')。", select);
    // This sets a policy for later dialogs and does not answer one already on screen. An open
    // alert or confirm blocks the page's script, so the order matters: set the policy first, then
    // click whatever raises the dialog.
    add_page_tool(catalogue, "browser_handle_dialog", "设置该窗 alert/confirm/prompt 弹窗的自动应答策略。默认所有窗都自动 accept（防 dialog 阻塞页面卡死自动化）；调此命令可改 accept=false(取消) 或给 prompt 设 promptText 回填文本。**在可能触发 confirm 的操作（如点删除按钮）之前先调用**设好策略。", dialog);

    // Files.
    static const Record upload{"BrowserUploadArgs",
                               {page_label(kPageLabel), page_text("selector", "CSS selector，命中 <input type=file> 文件选择框。"),
                                {"files", FieldKind::text_list, true, "要上传的本地文件绝对路径数组（多文件仅当 input 带 multiple 时有效）。"}}};
    static const Record find_inputs{"BrowserFindFileInputsArgs", {page_label(kPageLabel)}};
    // The key is clickSelector, not selector, because it names the button a user would press and
    // not the file input behind it. The files field is written out because page_text is fixed to
    // the text kind and this one is a required list of texts.
    static const Record upload_by_click{"BrowserUploadByClickArgs",
                                        {page_label(kPageLabel), page_text("clickSelector", "触发上传的按钮/元素的 CSS selector（用户看到的\"上传/选择文件\"按钮，不必是 input 本身）。"),
                                         {"files", FieldKind::text_list, true, "要上传的本地文件绝对路径数组（多文件仅当底层 input 带 multiple 时有效）。"}}};
    // The 24 MB limit applies to the sum of one call's files: three files of 10 MB each are
    // refused at 30 MB, though each alone would pass. The mode picks which event the target area
    // sees, and leaving it out means paste.
    static const Record paste{"BrowserPasteFileArgs",
                              {page_label(kPageLabel), page_text("selector", "投放目标区域的 CSS selector（聊天输入框 / 拖拽上传区）。"),
                               {"files", FieldKind::text_list, true, "要投放的本地文件绝对路径数组（累计 >24MB 会被拒，改用 browser_upload）。"},
                               page_optional("mode", FieldKind::text, "\"paste\"(缺省) 模拟 Ctrl+V 粘贴；\"drop\" 模拟拖拽放下。")}};
    // Neither source of the address is required; url wins when both are given. The timeout is in
    // milliseconds although its range is told in seconds, so 500 is raised to 1000 and 600000 cut
    // to 300000. The text also ties the deadline of the whole call to this value, so its range and
    // that rule have to change together.
    static const Record download{"BrowserDownloadArgs",
                                 {page_label(kPageLabel), page_optional("selector", FieldKind::text, "可选 CSS selector：从命中元素取 href/src 作为下载地址（指向 <a>/<img> 等）。"),
                                  page_optional("url", FieldKind::text, "可选直接给下载 URL（优先于 selector）。"),
                                  page_optional("dir", FieldKind::text, "可选保存目录（绝对路径）；缺省存到 app 缓存的 preview-downloads/<label>/。"),
                                  page_optional("timeoutMs", FieldKind::u64, "可选 HTTP 请求超时（毫秒，默认 30000，clamp 1~300s）。\n"
        "大文件放心调大：sidecar 的 RPC 死线会跟随本值自动放宽（见 `rpc_timeout_for`），不会再被客户端提前掐断\n"
        "——「注意别超 MCP RPC 超时」是固定 60s 死线时代的告诫，已随按工具算死线作废。")}};
    add_page_tool(catalogue, "browser_upload", "给 <input type=file> 文件选择框设置要上传的本地文件（CDP，等效用户在系统对话框选文件）。files 是绝对路径数组（多文件仅当 input 带 multiple）。浏览器安全限制下文件框无法用 JS 赋值，必须用本工具。先 browser_snapshot 找到 file input 的 selector。", upload);
    // Feeds the other upload tools: a selector from this list goes to browser_upload, while an
    // entry with a non-null frame lies in an iframe and goes to browser_upload_by_click instead.
    add_page_tool(catalogue, "browser_find_file_inputs", "列出页面上所有 <input type=file> 文件上传框（含被美化按钮盖住的隐藏 input、same-origin iframe、open Shadow DOM 里的），为每个返回可直接喂给 browser_upload 的 selector，以及 accept/multiple/visible/frame。当页面只有个「上传/选择文件」按钮、browser_snapshot 找不到 file input 的 selector 时先调它。frame 非 null 的（在 iframe 里）请改用 browser_upload_by_click。", find_inputs);
    add_page_tool(catalogue, "browser_upload_by_click", "最通用的文件上传：不需要知道 <input type=file> 的 selector，只给「触发上传的按钮/元素」selector（用户看到的上传按钮）。点它 → 拦截系统文件对话框 → 把 files 塞进去。覆盖隐藏 input、点击才动态创建 input、input 在 iframe 等 browser_upload 定位不到的场景。files 是绝对路径数组。若点击后没弹文件框会报 timeout（说明该元素不触发文件选择）。", upload_by_click);
    add_page_tool(catalogue, "browser_paste_file", "把本地文件当作「粘贴(Ctrl+V)或拖拽」投放到目标区域——针对不用 <input type=file>、只接受粘贴/拖拽上传的站点（聊天框、图床、富文本、拖拽上传区）。selector 指投放目标区域，mode=\"paste\"(缺省)/\"drop\"。底层读文件构造真实 File+DataTransfer 派发事件。单次累计 >24MB 会被拒（大文件改用 browser_upload / browser_upload_by_click）。", paste);
    add_page_tool(catalogue, "browser_download", "由 app 自己带上当前页的 cookie、UA 与 Referer 走 HTTP 把文件下载到本地目录，需登录才能下的文件也能下。下载地址：优先 url；否则从 selector 命中元素取 href/src。dir 缺省存 app 缓存目录。文件名取自 Content-Disposition 或 URL 末段。典型：browser_download(selector='a.download-btn') 或 browser_download(url='https://.../file.zip')。返回 file(落盘绝对路径) / downloadPath(目录) / bytes(字节数)。", download);

    // Cookies and storage.
    static const Record get_cookies{"BrowserGetCookiesArgs",
                                    {page_label(kPageLabel), page_optional("urls", FieldKind::text_list, "可选：只取这些 URL 的 cookie；缺省返回当前页 frame 关联的所有 cookie（含 httpOnly）。")}};
    // No item record is given, so the need for a name, a value and a url or domain is stated only
    // in words. That lets the output of browser_get_cookies go back in as it is, including members
    // this schema does not name.
    static const Record set_cookies{"BrowserSetCookiesArgs",
                                    {page_label(kPageLabel), page_items("cookies", true, nullptr, "cookie 数组（CDP CookieParam）：每项须含 name+value，且有 url 或 domain。\n"
        "可直接传 browser_get_cookies 导出的 cookies。")}};
    static const Record storage_get{"BrowserStorageGetArgs",
                                    {page_label(kPageLabel), page_optional("kind", FieldKind::text, "\"session\" 读 sessionStorage；缺省/\"local\" 读 localStorage。")}};
    // The items field is free JSON because its keys belong to the page and no fixed record could
    // list them. Web storage holds only strings, so a structured value has to be serialised by the
    // agent first. With clear set, the entire storage is emptied, not just the keys being written.
    static const Record storage_set{"BrowserStorageSetArgs",
                                    {page_label(kPageLabel), {"items", FieldKind::any, true, "{ 键: 字符串值 } 对象，批量写入。"},
                                     page_optional("kind", FieldKind::text, "\"session\" 写 sessionStorage；缺省/\"local\" 写 localStorage。"),
                                     page_optional("clear", FieldKind::boolean, "true=先清空整个 storage 再写。")}};
    add_page_tool(catalogue, "browser_get_cookies", "读取该窗的 cookie（CDP，含 httpOnly cookie——document.cookie 读不到的登录态 cookie 也能拿）。urls 缺省返回当前页所有 cookie。返回的 cookies 数组可原样传给 browser_set_cookies 注入另一个窗，实现登录态导出/复用。", get_cookies);
    // The steps for carrying a login across tabs are get, set, then navigate. Cookies travel with
    // requests, so a page that has already loaded goes on showing its old state until it is loaded
    // again.
    add_page_tool(catalogue, "browser_set_cookies", "给该窗注入 cookie（CDP Network.setCookies）。用于回灌登录态：把 browser_get_cookies 导出的 cookies 数组原样传入即可。每个 cookie 须含 name+value，且有 url 或 domain。注入后 browser_navigate 刷新页面即生效。", set_cookies);
    add_page_tool(catalogue, "browser_storage_get", "读取该窗的 localStorage（缺省）或 sessionStorage（kind='session'）全量，返回 { 键: 值 } 对象。很多站点登录态/偏好存在 localStorage，配合 browser_get_cookies 一起导出完整会话状态。", storage_get);
    // Both storages belong to an origin, so data exported from one site is of use only in a tab
    // that already shows that same origin. Open the site first, write, then navigate again so that
    // its scripts read the new values.
    add_page_tool(catalogue, "browser_storage_set", "批量写该窗的 localStorage（缺省）或 sessionStorage（kind='session'）。items 是 { 键: 字符串值 } 对象；clear=true 先清空再写。用于注入登录态/偏好。写完 browser_navigate 刷新生效。", storage_set);

    // Extraction, mocking, replay, assertions, frames and element shots.
    static const Record extract_field{"ExtractField",
                                      {page_text("name", "输出字段名（结果对象的 key）。"), page_text("selector", "CSS selector（container 给定时相对每个 container，否则相对整个文档）。"),
                                       page_optional("attr", FieldKind::text, "取该属性值（如 href/src/value）；缺省取元素文本。")},
                                      true};
    // The item records are defined before the argument records that take their address. Only the
    // pattern and the action are required; the other members describe the response of a "fulfill"
    // rule. An absent status is left out of the item and not sent as null, which leaves the
    // promised default of 200 to the host.
    static const Record mock_rule{"MockRule",
                                  {page_text("urlPattern", "URL glob 匹配（* 通配，如 \"*/api/users*\"）。"), page_text("action", "\"fulfill\"=返回 mock 响应 / \"block\"=阻断 / \"continue\"=放行。"),
                                   page_optional("status", FieldKind::u16, "fulfill 的 HTTP 状态码（默认 200）。"),
                                   page_optional("headers", FieldKind::any, "fulfill 的额外响应头 {名:值}。"),
                                   page_optional("body", FieldKind::text, "fulfill 的响应体（文本）。"),
                                   page_optional("contentType", FieldKind::text, "fulfill 的 Content-Type（默认 application/json）。")},
                                  true};
    // The expected member is free JSON because its type depends on the assertion: a string for
    // textEquals, a number for count. So a count is sent as 5, not "5", and an exists check needs
    // no expected value.
    static const Record assert_item{"AssertItem",
                                    {page_text("type", "断言类型：exists/notExists/textContains/textEquals/valueEquals/urlContains/count。"), page_optional("selector", FieldKind::text, "CSS selector（urlContains 不需要）。"),
                                     page_optional("expected", FieldKind::any, "期望值（text*/value*=字符串，urlContains=子串，count=数字）。")},
                                    true};
    // The container decides the shape of the result. With ".product-card" matching three elements
    // and two fields, the result is an array of three objects with two keys each, and a limit of 2
    // cuts it to two. Without a container the same fields give one object, taken from the whole
    // document.
    static const Record extract{"BrowserExtractArgs",
                                {page_label(kPageLabel), page_items("fields", true, &extract_field, "要提取的字段列表，每项 {name, selector, attr?}。"),
                                 page_optional("container", FieldKind::text, "可选：重复元素的 selector（如 .product-card）。给了则对每个匹配元素提取一组 fields 返回数组；\n"
        "不给则在整个文档提取一组返回单对象。"),
                                 page_optional("limit", FieldKind::u64, "可选：container 模式下最多提取多少个（防超大列表）。")}};
    static const Record extract_table{"BrowserExtractTableArgs",
                                      {page_label(kPageLabel), page_optional("selector", FieldKind::text, "可选：表格 CSS selector；缺省取第一个 <table>。")}};
    static const Record network_mock{"BrowserNetworkMockArgs",
                                     {page_label(kPageLabel), page_items("rules", true, &mock_rule, "mock 规则列表（按顺序匹配，命中第一条）。"),
                                      page_optional("enabled", FieldKind::boolean, "false=关闭 mock（拦截 task 仍在但全放行）；缺省/true=启用。")}};
    // Leaving actions out selects the tab's own recording, so it differs from sending an empty
    // list. The items have no record and are described in words. The delay adds up over a
    // sequence: at the default 300 ms, ten pauses cost three seconds.
    static const Record replay{"BrowserRecordingReplayArgs",
                               {page_label(kPageLabel), page_items("actions", false, nullptr, "可选操作序列；不传则重放该窗当前录制缓冲。每项 {type:'click'|'input', selector, value?}。"),
                                page_optional("delayMs", FieldKind::u64, "每步之间延迟毫秒（默认 300）。")}};
    static const Record assertions{"BrowserAssertArgs",
                                   {page_label(kPageLabel), page_items("assertions", true, &assert_item, "断言列表，每条 {type, selector?, expected?}。")}};
    static const Record list_frames{"BrowserListFramesArgs", {page_label(kPageLabel)}};
    static const Record element_shot{"BrowserScreenshotElementArgs",
                                     {page_label(kPageLabel), page_text("selector", "要截图的元素 CSS selector。")}};
    add_page_tool(catalogue, "browser_extract", "按 CSS selector 批量提取结构化数据（爬取核心）。container 给定（如 '.product-card'）则对每个匹配元素提取一组 fields 返回对象数组；不给则整页提取返回单对象。fields 每项 {name, selector, attr?}：selector 相对 container，attr 缺省取文本、给了取属性(href/src)。limit 限制条数。例：container='.item' fields=[{name:'标题',selector:'h3'},{name:'链接',selector:'a',attr:'href'}]。分页爬取=循环 extract + browser_click(下一页) + browser_wait_for。", extract);
    add_page_tool(catalogue, "browser_extract_table", "提取 HTML <table> 为结构化数据。selector 缺省取第一个 <table>。返回 {headers(表头), rows(数据行二维数组), objects(每行按表头转的对象数组)}。爬取表格数据用这个，比手写 selector 提每个单元格省事。", extract_table);
    // The body is a text field, so mocked JSON is sent already serialised, as the quoted
    // {"items":[]} in the example shows. Requests made before the rules were set have had their
    // real answers, hence the advice to navigate again.
    add_page_tool(catalogue, "browser_network_mock", "拦截/改写该窗的网络请求（CDP Fetch，AI 测试造数据/测错误态/拦广告）。rules 每条 {urlPattern(* 通配), action}：action='fulfill' 返回 mock 响应(status/body/headers/contentType，自动补 CORS)、='block' 阻断、='continue' 放行。规则按序匹配命中第一条。enabled=false 关闭。设好规则后 browser_navigate 刷新页面让请求走 mock。例：拦 API 返假 JSON=[{urlPattern:'*/api/list*',action:'fulfill',body:'{\"items\":[]}'}]。", network_mock);
    // The actions returned by browser_recording_get have the type, selector and value that this
    // tool takes, so a recording from one tab can be passed here with the label of another.
    add_page_tool(catalogue, "browser_recording_replay", "真实重放操作序列（goto/click/input）。不传 actions 则重放该窗已录制的用户操作（先 browser_recording_get 看录了什么，录制已含起始页/导航 goto 步骤）；传 actions 可重放自定义序列或跨窗复用(A 窗录 B 窗放)。每步 delayMs 间隔(默认300)。goto 走导航；click 走 CDP 真实点击，selector 失效会自动按 href 导航/按可见文本兜底点击(回报 recovered)；input 设值+派发 input/change。回归测试/流程复用用这个。", replay);
    add_page_tool(catalogue, "browser_assert", "对页面执行断言（自动化测试验证操作后状态）。assertions 每条 {type, selector?, expected?}：type=exists/notExists/textContains/textEquals/valueEquals/urlContains/count。返回每条 {pass, actual} + 总 passed/failed。例：[{type:'textContains',selector:'h1',expected:'欢迎'},{type:'urlContains',expected:'/dashboard'},{type:'count',selector:'.item',expected:5}]。", assertions);
    // The sameOrigin flag tells the agent which route is open: a same-origin frame can be reached
    // through contentDocument from browser_eval_result, while the browser denies page script that
    // access across origins.
    add_page_tool(catalogue, "browser_list_frames", "列出页面内所有 iframe/frame（src/name/id + sameOrigin 是否同源可访问）。同源 iframe 可用 browser_eval_result 经 document.querySelector('iframe').contentDocument 操作内部；跨域 iframe 受同源策略限制无法 eval 访问（暂不支持 CDP frame 切换）。", list_frames);
    add_page_tool(catalogue, "browser_screenshot_element", "截取单个元素的截图（CDP 按元素 bounding rect clip 裁剪，比整页 browser_screenshot 精准）。先 scrollIntoView 再截。返回 PNG 文件绝对路径。用于只看某个组件/区域的视觉状态。", element_shot);
}

}  // namespace tarnlex::mcp_server
