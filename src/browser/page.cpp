/*
 * Turns a page's label into DevTools requests: the label gives a view URL, the URL and the route's
 * pipe give a target, and one request goes to that target and is decoded. Evaluation, screenshots
 * and the probe all pass through cdp_call, while cdp_call_each keeps one conversation open for a
 * whole row. Scripts sent without waiting, and the probe, run on a worker so that a stuck page
 * does not hold the caller. The only state kept here is the cache folder, which must be set before
 * a screenshot can be written.
 */
#include "browser/page.h"

#include <algorithm>
#include <fmt/format.h>
#include <future>
#include <mutex>

#include "browser/cdp_channel.h"
#include "browser/cdp_conversation.h"
#include "browser/errors.h"
#include "browser/js_literal.h"
#include "browser/labels.h"
#include "browser/limits.h"
#include "browser/routes.h"
#include "browser/tabs.h"
#include "browser/views.h"
#include "core/files.h"
#include "core/record_json.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "ipc/runtime.h"

namespace tarnlex::browser {
namespace {

constexpr auto kRequestLimit = std::chrono::duration_cast<std::chrono::milliseconds>(limits::kCdpRequestLimit);

// Guards g_cache_dir. It is held just long enough to assign or copy the path, not during file
// work.
std::mutex g_shot_mu;
std::filesystem::path g_cache_dir;

// The largest of the scroll and client sizes is taken. The body may be null, as in an SVG
// document, and then counts as 0.
constexpr std::string_view kPageSizeScript =
    "(function(){var d=document.documentElement,b=document.body;return {w:Math.max(d.scrollWidth,b?b.scrollWidth:0,d.clientWidth),"
    "h:Math.max(d.scrollHeight,b?b.scrollHeight:0,d.clientHeight)};})()";

// A missing or non-numeric member reads as 0, which the callers' "at least 1" size tests then
// treat as no size.
double number_member(const nlohmann::json& v, const char* key) {
    auto* m = json_at(v, std::string("/") + key);
    return m && m->is_number() ? m->get<double>() : 0.0;
}

// Removes page screenshots (extension exactly "png") last written more than 7 days ago.
void remove_old_screenshots(const std::filesystem::path& folder) {
    // Error codes are used instead of exceptions because cleaning up is optional: a folder that
    // cannot be listed ends the loop, and the screenshot still goes on.
    std::error_code ec;
    auto cutoff = std::filesystem::file_time_type::clock::now() - limits::kScreenshotMaxAge;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code e;
        if (it->path().extension() != ".png" || !it->is_regular_file(e)) continue;
        auto when = it->last_write_time(e);
        // On failure last_write_time returns the earliest possible time, which would look old, so
        // the error has to be tested before the age.
        if (!e && when < cutoff) std::filesystem::remove(it->path(), e);
    }
}

// What a script's evaluation answers: the value as the page gave it.
struct EvalAnswer {
    // Stays true in what is sent, since a failed evaluation returns as an error before an
    // EvalAnswer is built.
    bool ok = true;
    nlohmann::json value;
};
// The pointer only selects the overload by type; it is never read.
constexpr auto fields_of(const EvalAnswer*) {
    return std::tuple{core::field("ok", &EvalAnswer::ok), core::field("value", &EvalAnswer::value)};
}

struct Capabilities {
    std::string backend = "cdp";
    bool full = true;
};
constexpr auto fields_of(const Capabilities*) {
    return std::tuple{core::field("backend", &Capabilities::backend), core::field("full", &Capabilities::full)};
}

}  // namespace

// Looks the label up among the views before any browser is contacted. The kind of label decides
// only which error text is given.
Fallible<std::string> find_embed_panel(const std::string& label) {
    if (auto url = view_url(label)) return *url;
    if (is_embed_label(label)) return std::unexpected(core::say("browser.no_panel", "嵌入面板不存在: {label}", {label}));
    // A preview page (the link-picture page) is a view of the preview route.
    return std::unexpected(core::say("browser.preview_missing", "预览窗不存在: {label}", {label}));
}

// A label that is not an embedded one uses the preview route. The callback records the URL the
// target choice reports for this label, and a view without a known target id passes an empty
// string.
Fallible<CdpTarget> cdp_connect(const std::string& label) {
    auto url = TRY(find_embed_panel(label));
    auto pipe = Routes::instance().pipe(is_embed_label(label) ? route_of(label) : Route{RouteKind::Preview});
    return choose_target(label, url, pipe, [&](const std::string& u) { note_panel_url(label, u); }, view_target_id(label).value_or(""));
}

// The time limit is handed to the request alone; choosing the target happens before it.
Fallible<nlohmann::json> cdp_call(const std::string& label, std::string_view method, const nlohmann::json& params) {
    auto address = TRY(cdp_connect(label));
    return cdp_read_reply(address, method, params, kRequestLimit);
}

Fallible<void> cdp_call_each(const std::string& label, const std::vector<std::pair<std::string, nlohmann::json>>& requests) {
    auto address = TRY(cdp_connect(label));
    // One deadline covers opening the session and the whole row, so a slow first request leaves
    // less time for the next. Requests already answered are not undone when a later one fails.
    const auto deadline = Clock::now() + limits::kCdpRequestLimit;
    auto conv = TRY(CdpConversation::open(address, deadline));
    for (const auto& [method, params] : requests)
        TRY(conv->call(method, params, deadline));
    return {};
}

Fallible<nlohmann::json> cdp_evaluate(const std::string& label, std::string_view expression) {
    auto result = TRY(cdp_call(label, "Runtime.evaluate", evaluate_params(expression)));
    return evaluation_value(result);
}

Fallible<void> eval_in_target(const std::string& label, const std::string& script) {
    // Checked on the calling thread so that a missing view is reported; whatever goes wrong later
    // on the worker is dropped.
    TRY(find_embed_panel(label));
    // Delivered on a worker: the caller never waits for the page.
    ipc::spawn_blocking([label, script] {
        (void)cdp_call(label, "Runtime.evaluate", {{"expression", script}, {"returnByValue", true}});
    });
    return {};
}

// Success means the script was handed to the worker, not that the page has loaded. The URL is
// written as a JavaScript literal, so quotes in it do not end the string.
Fallible<void> navigate(const std::string& label, const std::string& url) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    return eval_in_target(label, "window.location.assign(" + js_string_literal(url) + ")");
}

Fallible<std::string> eval_result(const std::string& label, const std::string& expression) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    auto value = TRY(cdp_evaluate(label, expression));
    // Invalid UTF-8 is replaced while dumping; the default handler would throw instead. The -1
    // indent keeps the text on one line.
    return core::record_json(EvalAnswer{true, std::move(value)}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> tab_view_labels() { return view_labels(); }

Fallible<void> driver_report(const std::string& calling_label, const std::string& payload) {
    if (!is_embed_label(calling_label)) return std::unexpected(core::say("browser.report_embed_only", "仅嵌入面板可使用回传通道"));
    // Counts bytes, not characters; a payload of exactly the limit passes.
    if (payload.size() > limits::kReportPayloadBytes)
        return std::unexpected(fmt::format("回传内容过大（{} 字节，上限 {}）", payload.size(), limits::kReportPayloadBytes));
    return {};
}

void set_screenshot_root(std::filesystem::path cache_dir) {
    std::lock_guard lock(g_shot_mu);
    g_cache_dir = std::move(cache_dir);
}

std::filesystem::path cache_root() {
    std::lock_guard lock(g_shot_mu);
    return g_cache_dir;
}

// Captures, decodes, then writes, and returns the path. The name is fixed by the caller, so a new
// shot under the same name replaces the earlier one.
Fallible<std::string> capture_to_file(const std::string& label, const nlohmann::json& params, const std::string& file_name,
                                      bool remove_old) {
    auto reply = TRY(cdp_call(label, "Page.captureScreenshot", params));
    auto* data = json_at(reply, "/data");
    if (!data || !data->is_string()) return std::unexpected(std::string("CDP 截图响应无 data 字段"));
    auto bytes = core::base64::decode(data->get<std::string>());
    if (!bytes) return std::unexpected(fmt::format("截图 base64 解码失败: {}", bytes.error()));
    std::filesystem::path cache;
    {
        // The path is copied out so the lock is released before the slow disk work.
        std::lock_guard lock(g_shot_mu);
        cache = g_cache_dir;
    }
    if (cache.empty()) return std::unexpected(std::string("取 app_cache_dir 失败: 无缓存目录"));
    auto folder = cache / "preview-screenshots";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("建截图目录失败: {}", ec.message()));
    if (remove_old) remove_old_screenshots(folder);
    auto path = folder / file_name;
    // A view over the decoded bytes, not a copy, so bytes must live until the write is done.
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto w = core::write_file_atomic(path, text); !w) return std::unexpected(fmt::format("写截图失败: {}", w.error()));
    return path.string();
}

Fallible<std::string> screenshot(const std::string& label, bool full_page) {
    nlohmann::json params = {{"format", "png"}};
    // A full page needs its measured size: 1280 by 5000 gives a clip from 0,0 of that width and
    // height. If measuring fails or a side is below 1, the plain viewport shot is taken instead of
    // an error.
    if (full_page) {
        auto size = cdp_eval_json(label, kPageSizeScript);
        if (size) {
            double w = number_member(*size, "w"), h = number_member(*size, "h");
            if (w >= 1 && h >= 1)
                params = {{"format", "png"},
                          {"captureBeyondViewport", true},
                          {"clip", {{"x", 0}, {"y", 0}, {"width", w}, {"height", h}, {"scale", 1}}}};
        }
    }
    return capture_to_file(label, params, label + ".png", true);
}

Fallible<std::string> screenshot_element(const std::string& label, const std::string& selector) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    auto script = "(function(){var el=document.querySelector(" + js_string_literal(selector) +
                  ");if(!el)return null;el.scrollIntoView({block:'center',inline:'center'});var r=el.getBoundingClientRect();"
                  "return {x:r.left,y:r.top,width:r.width,height:r.height};})()";
    // The box is read after scrolling, since getBoundingClientRect is relative to the viewport and
    // changes with the scroll. A null answer means the selector matched nothing.
    auto rect = TRY(cdp_eval_json(label, script));
    if (rect.is_null()) return std::unexpected("[notfound] 未找到元素: " + selector);
    double x = number_member(rect, "x"), y = number_member(rect, "y");
    double w = number_member(rect, "width"), h = number_member(rect, "height");
    if (h < 1 || w < 1) return std::unexpected("[error] 元素尺寸为 0（不可见?）: " + selector);
    nlohmann::json params = {{"format", "png"}, {"clip", {{"x", x}, {"y", y}, {"width", w}, {"height", h}, {"scale", 1}}}};
    // The "-element" name keeps this from overwriting the label's page screenshot, and old files
    // are left for screenshot to remove.
    return capture_to_file(label, params, label + "-element.png", false);
}

nlohmann::ordered_json capabilities() { return core::record_json(Capabilities{}); }

std::vector<std::string> embed_panel_labels() {
    auto labels = view_labels();
    std::erase_if(labels, [](const std::string& l) { return !is_embed_label(l); });
    std::sort(labels.begin(), labels.end());
    return labels;
}

Fallible<nlohmann::json> probe_panel(const std::string& label, std::chrono::milliseconds limit) {
    // Shared with the worker because it may finish after this function has timed out and returned;
    // its late answer then goes unread.
    auto probe = std::make_shared<std::promise<Fallible<nlohmann::json>>>();
    auto answer = probe->get_future();
    ipc::spawn_blocking([probe, label] { probe->set_value(cdp_evaluate(label, "1+1")); });
    // Giving up does not stop the evaluation. A future taken from a promise does not wait in its
    // destructor, so the return is immediate.
    if (answer.wait_for(limit) != std::future_status::ready)
        return std::unexpected(core::say("diagnostics.probe_timeout", "[timeout] 自检求值超时（{ms}ms）", {std::to_string(limit.count())}));
    return answer.get();
}

}  // namespace tarnlex::browser
