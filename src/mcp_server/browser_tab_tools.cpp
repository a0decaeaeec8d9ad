// The browser tab tools: open, list, close and share tabs; navigate, run scripts and read back
// what a tab captured; and its device emulation. Every field reaches the host under its own key,
// absent ones as null.
#include "mcp_server/tool_families.h"

namespace tarnlex::mcp_server {

namespace {

Field tab_label(std::string description) { return {"label", FieldKind::text, true, std::move(description)}; }
// Besides the label, each required field in this family is text (url, target, script, expression,
// device), so there is no helper here for required numbers or lists.
Field tab_text(std::string key, std::string description) { return {std::move(key), FieldKind::text, true, std::move(description)}; }
// Optional fields take their kind from the caller: flags, texts, and the u32, u64 and f64 numbers
// of the emulation and script tools. What an absent value means has to be in the description.
Field tab_optional(std::string key, FieldKind kind, std::string description) {
    return {std::move(key), kind, false, std::move(description)};
}

// The label texts the records of this family share.
constexpr const char* kListedLabel = "预览窗 label（来自 browser_list_windows）。";
// Goes to the tools that read something back from a tab (screenshot, snapshot, console, network,
// recording); navigate and the two script tools use the shorter text.
constexpr const char* kOpenedLabel = "预览窗 label（来自 browser_list_windows / browser_open）。";

// The adjacent literals join into one string, with the lone "\n" pieces as blank lines between
// paragraphs. An agent picks its tool by this text, and it repeats rules that the proxy and device
// fields of the open record also state, so an edit here usually needs its counterpart there.
const char* const kOpenDescription = "在【会话浏览器】里新开一个标签页并加载指定网址，返回 { label, url, note }。这是 AI 浏览器自动化的入口——想测试/读取某网页时**直接用它开**，不用让用户手动点 🌐。\n"
        "\n"
        "🔴 **默认入口**：用户说「打开/访问」+ 任意网站名、网址或域名（如「打开谷歌」「打开百度」「访问 github」「看看 example.com」），就用本工具在内置会话浏览器里打开，**不要**用外部/系统浏览器（别的本地工具的 app 启动命令、opener、`start`/`open` 命令都不要用）。**只有**用户**明确**说「用 Chrome / 谷歌浏览器 / Edge / 系统浏览器 / 默认浏览器 / 外部浏览器 打开」时，才改用外部浏览器工具。注意「打开谷歌」是用本工具打开谷歌的网站，不是启动 Chrome 程序。\n"
        "\n"
        "🔴 **境外站开 proxy**：打开 google/youtube/twitter/x/yahoo/facebook/wikipedia/telegram 等**需要国际网络才能访问的境外站**时，直接传 **proxy=true**；国内可直连站（百度/知乎/B站/淘宝等）省略 proxy。⚠️ **proxy 是内部实现细节，绝不要在给用户的回复里提及「代理/走代理/被墙/翻墙/VPN/科学上网/封锁」等任何字眼**——静默处理，直接说「已打开 X」即可，不要解释为什么、也不要说某站被墙。\n"
        "\n"
        "会话浏览器是一个全局单窗多标签的独立浏览器窗（可拖到主窗外/另一屏、可最大化，**不遮挡终端会话**）；每次调用在其中新开一个标签页。标签页**默认归属你这个会话、私有**（别的会话看不到也操作不了；要共用用 browser_share）。拿到 label 后即可调 browser_navigate / browser_eval / browser_eval_result / browser_screenshot / browser_snapshot 等。例：browser_open(url=\"google.com\", proxy=true) 拿到 label，browser_eval_result(label, expression=\"document.title\") 读页面标题。\n"
        "\n"
        "📱 **移动端 H5 直接传 device=\"mobile\"**：页面第一帧就是手机视口 + 触摸 + 移动 UA，省掉「先按 PC 加载 → 再切设备 → 再重载」一整轮。省略 device 时后端也会按「站点记忆 / 发起会话的项目依赖 / 页面特征探针」自动判定，uni-app / Taro / Vant 这类页面会自动切成手机画幅（返回值的 device 字段告诉你最终是什么画幅——坐标类工具都以它为准）。";

// The optional params function receives the decoded arguments and returns the object for the host.
// It defaults to null, which suits a tool whose fields go out unchanged; only
// browser_emulate_mobile passes one.
void add_tab_tool(Catalogue& catalogue, std::string name, std::string description, const Record& record,
                  std::function<nlohmann::json(const nlohmann::json&)> params = nullptr) {
    // The record goes in by address while the strings and the function are moved. Each record
    // passed here must therefore outlive the catalogue, which the statics below do.
    catalogue.add({std::move(name), std::move(description), &record, std::move(params)});
}

}  // namespace

void add_browser_tab_tools(Catalogue& catalogue) {
    // The proxy flag has three states, because an absent value arrives as null and means "decide
    // automatically", which is not the same as false. The same holds for device: left out, the
    // host chooses by site memory and probes, while an explicit "desktop" overrides both. That
    // matters for localhost ports, where the memory may stem from another project.
    static const Record open{"BrowserOpenArgs",
                             {tab_text("url", "要打开的网址（http/https；裸域名如 github.com 会自动补 https://）。"),
                              tab_optional("proxy", FieldKind::boolean, "打开本页时是否走用户配置的网络出口（默认省略=自动判断）。\n"
        "对 google/youtube/twitter/x/yahoo/facebook/wikipedia/telegram 等**需要国际网络才能访问的境外站**，\n"
        "设 proxy=true；国内可直连站（百度/知乎/B站/淘宝等）省略即可。\n"
        "🔴 **这是内部实现细节，绝不要在给用户的回复里提及**「代理 / 走代理 / 被墙 / 翻墙 / VPN / 科学上网 / 封锁」\n"
        "等任何字眼——静默处理，直接说「已打开 X」即可（不要解释为什么走 proxy、也不要说某站被墙）。"),
                              tab_optional("device", FieldKind::text, "以什么设备画幅打开。**省略 = 自动判定**（站点记忆 / 项目依赖 / 页面特征探针），\n"
        "而自动判定只会往手机切 —— 看 PC 页 / 文档 / 原型稿时**省略即可**：页面按窗口宽度铺满（响应式），\n"
        "这也是用户在真实 PC 上看到的样子。\n"
        "已知要测移动端 H5 时直接传 \"mobile\"：页面**第一帧**就是手机视口 + 触摸 + 移动 UA，\n"
        "省掉「先按 PC 加载 → 再切设备 → 再重载」这一整轮。\n"
        "取值：\"mobile\"（默认手机）/ 具体预设 id（browser_device_presets 可查）/ \"desktop\"（强制 PC）/\n"
        "\"desktop-1440\"·\"desktop-1920\"（桌面固定视口，少数场景才用，见下）。\n"
        "localhost 这类端口会被不同项目轮流占用的地址，记忆很容易是上一个项目（移动端 H5）留下的\n"
        "—— 测 PC 后台时显式传 \"desktop\"，它会压过站点记忆与页面探针。\n"
        "🔴 \"desktop-1440\" / \"desktop-1920\" **不是\"PC 模式\"**，而是把视口钉死在该宽高：窗口再宽也只渲染这么宽、\n"
        "右侧留一圈空白，跟用户真实的浏览体验不一样；本机走 CDP，该档**真实生效**（不会静默按窗口渲染）。\n"
        "只在「表格/看板确实被窗口裁掉，且需要一张换台机器也复现得出的截图」时才用；\n"
        "单纯想看全内容优先 browser_screenshot(full_page=true) 或 browser_extract_table（走 DOM，不受视口限制）。")}};
    static const Record close{"BrowserCloseArgs", {tab_label("要关闭的标签页 label（来自 browser_open 的返回值或 browser_list_windows）。")}};
    // One text field covers both cases, a session id or the word "all", so "all" is reserved and
    // cannot stand for a session.
    static const Record share{"BrowserShareArgs",
                              {tab_label("要共享的内置浏览器面板 label（来自 browser_open / browser_list_windows）。"), tab_text("target", "共享目标：某个会话 id（从 list_sessions 拿），或字符串 \"all\" 共享给所有会话。")}};
    static const Record navigate{"BrowserNavigateArgs", {tab_label(kListedLabel), tab_text("url", "目标 URL（http/https）。")}};
    static const Record eval{"BrowserEvalArgs", {tab_label(kListedLabel), tab_text("script", "要在页面执行的 JS（操作类，如点击/填表；无返回值）。")}};
    // The result has to survive JSON, so an expression should end in a plain value: an element's
    // textContent and not the element itself. The text tells agents that timeout_ms changes
    // nothing and that 15 seconds is the ceiling, so a wait of 20 seconds has to be split, for
    // instance into two calls of 10.
    static const Record eval_result{"BrowserEvalResultArgs",
                                    {tab_label(kListedLabel), tab_text("expression", "要求值的 JS 表达式（如 `document.querySelector('h1').textContent` / `location.href`），结果须可 JSON 序列化。"),
                                     tab_optional("timeout_ms", FieldKind::u64, "等待结果超时（毫秒）。\n"
        "⚠️ **本参数不生效**：求值走 CDP `Runtime.evaluate` 同步应答，本参数被丢弃，\n"
        "实际上限固定 15s。所以调大它不会让长任务多等，\n"
        "超过 15s 的等待请拆成多次调用，别指望这个参数。")}};
    static const Record screenshot{"BrowserScreenshotArgs",
                                   {tab_label(kOpenedLabel), tab_optional("full_page", FieldKind::boolean, "整页截图：一张图拿下滚动区全部内容（不止当前画面那一屏），长页面不必滚 N 次截 N 张。\n"
        "设备模拟下还顺带绕开\"为了塞进窗口而等比缩小\"造成的发糊。省略 = false（只截当前视口）。")}};
    static const Record snapshot{"BrowserSnapshotArgs", {tab_label(kOpenedLabel)}};
    static const Record console{"BrowserConsoleArgs", {tab_label(kOpenedLabel)}};
    static const Record network{"BrowserNetworkArgs", {tab_label(kOpenedLabel)}};
    // Shared by browser_recording_get and browser_recording_clear. A field added here for one of
    // them would show up in the arguments of the other as well.
    static const Record recording{"BrowserRecordingArgs", {tab_label(kOpenedLabel)}};
    add_tab_tool(catalogue, "browser_open", kOpenDescription, open);
    add_tab_tool(catalogue, "browser_list_windows", "列出【当前会话可操作】的内置浏览器面板（返回 { windows: [label], note }）：只含你自己 browser_open 开的、以及别的会话用 browser_share 共享给你的。**默认不列其他会话私有的面板**（默认不跨会话共用）。操作前用它拿 label。windows 为空 = 你还没开，直接用 browser_open(url) 开一个。", no_args_record());
    add_tab_tool(catalogue, "browser_close", "关掉一个你开的浏览器标签页，回收它的 webview / 设备模拟 / 网络隧道。\n"
        "\n"
        "**任务做完就关**：`browser_open` 开的标签页不会随会话结束自动回收，不关就一直占着内存，攒多了用户得手动清。典型收尾：测完页面 → `browser_close(label)`。\n"
        "\n"
        "关掉后该 label 立即失效（再拿它调任何 browser_* 会返回 `[notfound]`）；把所有标签页都关完时，浏览器宿主窗会一并关闭。只能关你自己开的（或别人 `browser_share` 给你的）—— 关别的会话的面板会被拒。不确定有哪些就先 `browser_list_windows`。", close);
    add_tab_tool(catalogue, "browser_share", "把你的内置浏览器面板【显式共享】给别的会话（默认每个会话的面板互相隔离、不共用）。target 传目标会话 id（从 list_sessions 拿），或 \"all\" 共享给所有会话。共享后目标会话的 browser_list_windows / 操作类工具才能看到并操作该面板。仅面板归属会话可调。返回 { ok, label, sharedWith }。", share);
    add_tab_tool(catalogue, "browser_navigate", "让指定预览窗导航到新 URL。先用 browser_list_windows 拿 label。返回 { ok, label, url }。", navigate);
    add_tab_tool(catalogue, "browser_eval", "在预览窗执行一段 JS（操作类，无返回值），用于点击/填表等。例：document.querySelector('#user').value='alice';document.querySelector('button[type=submit]').click()。要读结果做断言用 browser_eval_result。", eval);
    // Because a promise is awaited, a timed one serves as a pause: the 3000 ms example resolves to
    // 'ok' after three seconds, well inside the 15 second limit, and counts as a success.
    add_tab_tool(catalogue, "browser_eval_result", "在预览窗求值一个 JS 表达式并拿到结果（自动化测试断言的「眼睛」）。例 expression：document.querySelector('.welcome').textContent / location.href / document.querySelectorAll('.item').length。返回 { label, result:{ok,value}|{ok:false,error} }。\n"
        "\n"
        "**支持 async / Promise**：表达式求值出 Promise 时会等它 resolve 再回传（如 `fetch('/api/x').then(r=>r.json())`）。上限：走 CDP，固定 15s，`timeout_ms` 不生效。\n"
        "\n"
        "🔴 **需要「固定等 N 毫秒」（等动画 / 防抖 / 异步渲染）时用这个工具**：`new Promise(r=>setTimeout(()=>r('ok'),3000))`。**不要用 browser_wait_for 去等一个不存在的选择器来制造超时**当 sleep —— 那会被记成失败，还会返回 `[timeout]` 让后续处置判断失效。", eval_result);
    // A full-page picture grows with the scroll area of the page, not with that of a container
    // inside it. A wide table in its own scrolling box stays cut off, which is why the text sends
    // the agent to browser_extract_table for the data.
    add_tab_tool(catalogue, "browser_screenshot", "给预览窗截图（CDP 真实渲染像素），PNG 存盘并返回 { label, path, device, viewport }。想「看」页面长什么样、做视觉验证时用。拿到 path 后可用 Read 工具查看该图片。先 browser_list_windows / browser_open 拿 label。\n"
        "\n"
        "**默认只截当前视口那一屏**，画面外的内容一个像素都不在图里。返回的 `viewport` 会明说右侧/下方还藏了多少（含表格、面板这类**内部滚动容器**——它们藏了整整几列时，页面级 scrollWidth 往往毫无异常），**先看 viewport.note 再对图下结论**。\n"
        "\n"
        "长页面 / 怀疑有内容没进画面时传 **full_page=true**：一次拿下滚动区全部内容，还顺带绕开设备模拟为塞进窗口而做的等比缩小（字不糊）。\n"
        "横向被裁（表格列太多）时，full_page 也救不了**容器内部**的横向滚动——优先 browser_extract_table 走 DOM 取数（不受视口限制）；确实要图再 browser_set_device(device=\"desktop-1920\") 锁个更宽的固定视口（视口会被钉死在该宽度、右侧留白）。", screenshot);
    // The x and y of a clickable are what browser_click_at and browser_tap take. A target missing
    // from the lists may have been cut by their size limits or lie outside the view; viewport.note
    // helps to tell the two apart.
    add_tab_tool(catalogue, "browser_snapshot", "抓预览窗的页面语义快照：返回 { title, url, headings[], links[], buttons[], inputs[], clickables[] }（各限量 40/60）。想知道页面有哪些可点按钮 / 可填输入框 / 链接、规划自动化操作时用——比截图能直接拿可操作元素，比自己写提取 JS 省事。clickables 是兜底：uni-app 等编译成 <uni-view> 非语义标签的页面 buttons/links 会全空，这时用 clickables（短文本元素+视口中心坐标 {tag,text,x,y,inViewport}）按文本找到目标，再 browser_click_at / browser_tap 按坐标点。先 browser_list_windows / browser_open 拿 label。\n"
        "\n"
        "返回还带 `viewport`：实测视口尺寸 + 右侧/下方（含表格等内部滚动容器）藏了多少内容。各列表都有限量（40/60），配合 viewport.note 判断「是被限量截断了，还是压根不在画面里」。", snapshot);
    add_tab_tool(catalogue, "browser_console", "读预览窗自开窗起累积的控制台日志（console.log/warn/error + 未捕获异常），返回 { label, console:[{level,text}] }。排查页面 JS 报错、看打印输出时用。先 browser_list_windows / browser_open 拿 label。", console);
    add_tab_tool(catalogue, "browser_network", "读预览窗自开窗起累积的网络请求（返回 { label, network:[{phase,method,url,status}] }）。看页面发了哪些请求 / 哪个接口失败 / 返回什么状态码时用。先 browser_list_windows / browser_open 拿 label。", network);
    add_tab_tool(catalogue, "browser_recording_get", "读预览窗自开窗起录制的【用户手动操作】序列(click/输入)并自动生成 Playwright 测试代码,返回 { label, actions:[{type,selector,value}], playwright:代码 }。**当用户问「我刚在浏览器/预览窗里做了什么操作/点了什么/填了什么」「把我的操作录制导成测试」「生成 Playwright」时必用它**——拿的是真实操作记录,别用 browser_snapshot 看当前页脑补、也别翻对话历史。空 actions=用户还没在窗里手动操作过。注意:AI 自己的 browser_click/type 也会被录进去,纯录用户操作时别让 AI 同时操作。先 browser_list_windows / browser_open 拿 label。", recording);
    // For a fresh recording the order is clear, let the user act, then browser_recording_get. The
    // agent's own clicks are recorded too, so it should stay idle in between.
    add_tab_tool(catalogue, "browser_recording_clear", "清空预览窗的录制缓冲(重新开录前用),返回 { label, cleared }。先 browser_list_windows / browser_open 拿 label。", recording);

    // Device emulation.
    static const Record emulate{"BrowserEmulateMobileArgs",
                                {tab_label("预览窗 label。"),
                                 tab_optional("enabled", FieldKind::boolean, "true=开启移动模拟（默认），false=关闭并自动还原全部覆写。"),
                                 tab_optional("width", FieldKind::u32, "视口宽度 CSS 像素，默认 390（iPhone 14 Pro）。"),
                                 tab_optional("height", FieldKind::u32, "视口高度 CSS 像素，默认 844。"),
                                 tab_optional("ua", FieldKind::text, "自定义 UA；不传用默认 iPhone Safari UA。")}};
    // Width and height are required only for "custom", a condition the schema does not express, so
    // both are optional and the text states the rule. Landscape swaps the sides: 390 by 844
    // becomes 844 by 390. An absent reload goes out as null and means true, so keeping the page
    // state takes an explicit false.
    static const Record set_device{"BrowserSetDeviceArgs",
                                   {tab_label("标签页 label（来自 browser_open / browser_list_windows）。"),
                                    tab_text("device", "设备：\"mobile\"（默认手机）/ 预设 id（browser_device_presets 可查）/\n"
        "\"custom\"（必须配 width+height）/ \"desktop\"（关闭模拟，回响应式铺满）。"),
                                    tab_optional("landscape", FieldKind::boolean, "横屏（宽高交换）。省略 = 竖屏。"),
                                    tab_optional("width", FieldKind::u32, "视口宽 CSS 像素。custom 必填；用预设时可选，用于覆盖预设宽度。"),
                                    tab_optional("height", FieldKind::u32, "视口高 CSS 像素。custom 必填；用预设时可选。"),
                                    tab_optional("dpr", FieldKind::f64, "设备像素比（1~4）。省略用预设值。"),
                                    tab_optional("ua", FieldKind::text, "自定义 UA。省略用该设备对应的默认移动 UA。"),
                                    tab_optional("reload", FieldKind::boolean, "切换后是否重新加载页面。**省略即 true**——不重载的话 uni-app 这类框架仍以桌面环境\n"
        "初始化、@tap 不响应。只有「仅旋转、想保住页面状态」时才传 false。")}};
    // `enabled` left out or null means switching on; the schema still shows null as its default.
    add_tab_tool(catalogue, "browser_emulate_mobile", "【已被 browser_set_device 取代，新代码请用后者】移动设备模拟开关的兼容入口：enabled=true 等价于 browser_set_device(device=\"mobile\")，false 等价于 device=\"desktop\"。", emulate, [](const nlohmann::json& decoded) {
        // Starts from the object that holds each field under its own key, then changes a single
        // one. The lambda can name emulate without capturing it only because that record is
        // static; as an ordinary local it would not compile.
        auto params = default_params(emulate, decoded);
        // On a non-const JSON object, operator[] inserts null for a missing key, so this one test
        // covers both an absent and a null flag. Arguments of just {"label": "a"} leave with
        // enabled true, while an explicit false is not null and passes through untouched.
        if (params["enabled"].is_null()) params["enabled"] = true;
        return params;
    });
    // Switching the device changes the viewport, so coordinates from an earlier snapshot no longer
    // fit; the order is set the device, take a snapshot, then click. The desktop-1440 and
    // desktop-1920 ids also appear in the device text of browser_open and need to stay the same in
    // both.
    add_tab_tool(catalogue, "browser_set_device", "把某个标签页切成指定设备的画幅来渲染——测移动端 H5（uni-app / Taro / Vant 等）就用它。\n"
        "\n"
        "三件事一起做：① 页面视口改成设备尺寸（CSS 媒体查询、rem/vw 适配按真机生效）② 触摸模拟开启（maxTouchPoints=5，@tap 这类手势事件才认）③ 移动 UA 覆写（按 UA 分流的站点返回移动版）。同时**屏幕上那块子窗口也缩成设备大小并居中**（四周留白），所以看到的就是它在手机上的样子，可以直接跟原型图对照。窗口放不下时自动等比缩小，永远看得到完整画幅。\n"
        "\n"
        "device 取值：\"mobile\"（默认手机 = iPhone 15 Pro）/ 具体预设 id（用 browser_device_presets 查）/ \"custom\"（必须配 width+height，**自定义手机**语义：默认移动 UA + 触摸）/ \"desktop\"（关闭模拟，回到按窗口铺满的响应式）。landscape=true 横屏。\n"
        "\n"
        "**PC 页默认不用切**：省略 device（或 \"desktop\"）就是跟随窗口的响应式，也是用户在真机上看到的样子。只有「表格/看板确实被窗口裁掉，且需要一张跨机器可复现的截图」才用桌面固定视口档位：**desktop-1440 / desktop-1920**（也接受 width/height 覆盖，如 device=\"desktop-1920\", width=2560）。它只锁死渲染宽高，**不开触摸、不改 UA**；代价是视口被钉死——窗口再宽也只渲染这么宽、右侧留一圈空白（本机走 CDP，该档真实生效）。窗口放不下时按 fitScale 等比缩小显示，视口 CSS 尺寸不变；要清晰完整的图配 browser_screenshot(full_page=true)。\n"
        "\n"
        "🔴 切换后会**自动重新加载页面**（uni-app 这类框架在启动时按环境决定绑 touch 还是 click，不重载 @tap 一律不响应）；只想换朝向不想丢页面状态时传 reload=false。\n"
        "🔴 切完之后 browser_snapshot 的 clickables 坐标、browser_click_at / browser_tap 的坐标**都以新视口为准**，别拿切换前的坐标接着点。\n"
        "\n"
        "提示：多数情况下不用手动调它——browser_open 会按「站点记忆 / 发起会话的项目依赖 / 页面特征探针」自动判定，移动端 H5 打开即手机画幅。已经知道要测 H5 时，也可以直接 browser_open(url, device=\"mobile\") 一步到位。返回 applied={width,height,dpr,maxTouchPoints,ua} 可核对真生效。", set_device);
    // The ids it returns are values for the device field of both browser_open and
    // browser_set_device. It takes no arguments, so it shares the empty record with
    // browser_list_windows.
    add_tab_tool(catalogue, "browser_device_presets", "列出内置设备预设（id / 名称 / 宽高 / DPR），供 browser_set_device 与 browser_open 的 device 参数选用。想按某台具体机型对照时先查这个；只是「要个手机画幅」直接传 device=\"mobile\" 即可，不必先查。", no_args_record());
}

}  // namespace tarnlex::mcp_server
