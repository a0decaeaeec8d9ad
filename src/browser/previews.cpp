/*
 * Shows and photographs web pages outside the tabs and runs a self-test of a direct-route page. A
 * capture checks its address, takes g_hover_mu, loads the page into one reused view, waits for it,
 * encodes the picture, blanks the view and schedules its close. The generation number ties each
 * scheduled close to its capture, so a newer capture makes older closes do nothing. Preview
 * windows and their downloads share one check of label and address and go through the window
 * layer, which may be absent. The self-test returns its answer at once and leaves the report to a
 * detached thread.
 */
#include "browser/previews.h"

#include <atomic>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "browser/cdp_channel.h"
#include "browser/errors.h"
#include "browser/labels.h"
#include "browser/page.h"
#include "browser/routes.h"
#include "browser/tabs.h"
#include "browser/url.h"
#include "browser/views.h"
#include "browser/windows.h"
#include "core/files.h"
#include "core/log.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "http/client.h"
#include "http/probe_text.h"

namespace tarnlex::browser {
namespace {

constexpr std::string_view kPreviewLog = "tarnlex_lib::commands::browser";
// 24 polls of 250 ms make at most 6 s of sleeping, on top of the time the calls take. The wait for
// the blanked page after a capture uses the same two values.
constexpr int kReadyPolls = 24;
constexpr auto kReadyPollStep = std::chrono::milliseconds(250);
// A complete document may still be drawing, so the picture waits a little longer. The pause also
// follows polls that ran out.
constexpr auto kSettleAfterReady = std::chrono::milliseconds(400);
constexpr double kSpikeWidth = 460, kSpikeHeight = 320, kSpikeTop = 44, kSpikeRightInset = 16;

// Captures never overlap, and the idle close never runs during one.
std::mutex g_hover_mu;
// Raised by each capture while it holds g_hover_mu and compared by the idle close under the same
// mutex, so the number cannot change between the comparison and the close.
std::atomic<std::uint64_t> g_hover_generation{0};
// Separate from g_hover_mu, which is already held when a capture schedules its close; replacing
// the scheduler therefore need not wait for a capture.
std::mutex g_scheduler_mu;
std::function<void(std::function<void()>)> g_hover_scheduler;

std::mutex g_spike_mu;
EmbedSpikeOptions g_spike;

bool is_web_scheme(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// The scheduler is copied under its lock and called after the lock is released. It must keep the
// task for later: the caller still holds g_hover_mu, which the task locks itself, so running it
// inside the call would lock that mutex twice on one thread.
void schedule_idle_close(std::function<void()> task) {
    std::function<void(std::function<void()>)> scheduler;
    {
        std::lock_guard lock(g_scheduler_mu);
        scheduler = g_hover_scheduler;
    }
    if (scheduler) return scheduler(std::move(task));
    std::thread([task = std::move(task)] {
        std::this_thread::sleep_for(kUrlHoverIdleClose);
        task();
    }).detach();
}

// Closes the view only if no capture has finished since this task was scheduled. With captures 1
// and 2 a minute apart, the first task finds generation 2 and returns, and the second closes the
// view 180 s after its own capture.
void close_hover_when_idle(std::uint64_t generation) {
    std::lock_guard lock(g_hover_mu);
    const std::string label(kUrlHoverLabel);
    if (g_hover_generation.load() != generation || !view_alive(label)) return;
    close_view(label);
    forget_panel_url(label);
}

// Opens the hover page on url, or sends the open one there; the error is the caller's text.
Fallible<void> load_hover_page(const std::string& url) {
    const std::string label(kUrlHoverLabel);
    if (view_alive(label)) {
        // Navigating through DevTools returns once the new document is committed, so the
        // readiness polls below never see the page before it.
        if (auto sent = cdp_call(label, "Page.navigate", {{"url", url}}); !sent) return std::unexpected(core::say("browser.navigate_failed", "导航失败: {reason}", {sent.error()}));
        return {};
    }
    // No view is alive: make sure the preview route runs, then create the view on its pipe. A
    // runtime notice ends the attempt before a view is created, and its text reaches the caller
    // unchanged.
    const Route route{RouteKind::Preview};
    auto pipe = Routes::instance().ensure(route, {});
    if (!pipe) return std::unexpected(core::say("browser.preview_uncreated", "建预览窗失败: {reason}", {pipe.error()}));
    if (auto notice = runtime_change_notice(route)) return std::unexpected(*notice);
    if (auto created = create_view({label, url, route, *pipe}); !created) return std::unexpected(core::say("browser.preview_uncreated", "建预览窗失败: {reason}", {created.error()}));
    // The picture is of a 1200 × 800 window; a refusal leaves the browser's own size.
    if (auto window = cdp_call(label, "Browser.getWindowForTarget", nlohmann::json::object()))
        if (auto* id = window->contains("windowId") ? &(*window)["windowId"] : nullptr)
            (void)cdp_call(label, "Browser.setWindowBounds", {{"windowId", *id}, {"bounds", {{"width", 1200}, {"height", 800}}}});
    return {};
}

// The caller holds g_hover_mu. An error may leave the view open on the page;
// capture_url_screenshot blanks it and schedules its close whatever the result.
Fallible<std::string> capture_locked(const std::string& url) {
    const std::string label(kUrlHoverLabel);
    TRY(load_hover_page(url));
    // Recorded for a new view and a reused one alike, and forgotten by close_hover_when_idle
    // together with the view.
    note_panel_url(label, url);
    // A view that has vanished by now is reported as lost straight away instead of after all the
    // polls have failed.
    if (!view_alive(label)) return std::unexpected(core::say("browser.preview_lost", "预览窗丢失"));
    // Each round sleeps before it asks, and a failed evaluation counts as not ready. A page that
    // does not complete in 24 rounds is pictured as it stands, so the sleeps add up to between 650
    // ms and 6.4 s with the settling pause.
    for (int i = 0; i < kReadyPolls; ++i) {
        std::this_thread::sleep_for(kReadyPollStep);
        auto state = cdp_eval_json(label, "document.readyState");
        if (state && *state == "complete") break;
    }
    std::this_thread::sleep_for(kSettleAfterReady);
    auto path = TRY(screenshot(label, false));
    auto bytes = core::read_file(path);
    if (!bytes) return std::unexpected(core::say("browser.screenshot_unread", "读截图失败: {reason}", {bytes.error().message()}));
    return "data:image/png;base64," +
           core::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

// Lists the pages of the whole route, so others open on it appear beside the self-test's own.
// Success and failure both go to the same report file; a failed write is dropped, since no caller
// is waiting.
void write_spike_report(Route route, std::filesystem::path folder) {
    auto pages = list_page_targets(Routes::instance().pipe(route));
    std::string report;
    if (pages) {
        report = fmt::format("CDP {} OK ({} 个页面):\n", route_name(route), pages->size());
        for (const auto& p : *pages) report += fmt::format("{} {}\n", p.target_id, p.url);
        // The count in the heading is taken before the cut, so it can exceed the number of pages
        // still listed.
        report = first_characters(report, 800);
    } else {
        report = fmt::format("连 CDP {} 失败: {}", route_name(route), pages.error());
    }
    (void)core::write_file_atomic(folder / kEmbedSpikeReport, report);
}

// The web address a preview window of this label may show or download.
Fallible<std::string> preview_target(const std::string& label, const std::string& raw) {
    // The prefix keeps callers from naming other views, such as the hover page or the main window.
    if (!label.starts_with("preview-")) return std::unexpected(core::say("browser.preview_label_invalid", "非法预览窗 label: {label}", {label}));
    auto url = http::normalise_absolute_url(raw);
    if (!url) return std::unexpected(core::say("browser.preview_url_invalid", "url 解析失败: {reason}", {url.error()}));
    if (!is_web_scheme(*url)) return std::unexpected(core::say("browser.preview_web_only", "只支持 http/https: {url}", {*url}));
    return *url;
}

}  // namespace

// The marks !'()* stay bare, as encodeURIComponent leaves them. Other bytes go to percent_encode
// one at a time, so a character of two UTF-8 bytes is handed over in two calls.
std::string encode_uri_component(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("!'()*").find(c) != std::string_view::npos) out += c;
        else out += http::percent_encode(std::string_view(&c, 1));
    }
    return out;
}

Fallible<void> open_local_preview_window(const LocalPreviewRequest& r) {
    auto url = TRY(preview_target(r.label, r.target_url));
    auto windows = browser_windows();
    if (!windows)
        return std::unexpected(core::say("browser.preview_uncreated", "建预览窗失败: {reason}", {core::say("browser.no_window_layer", "无窗口层")}));
    // An open window with this label counts as success and stays as it is: the new address, size
    // and position are not applied, and the runtime notice is not consulted.
    if (windows->exists(r.label)) return {};
    if (auto notice = windows->runtime_notice()) return std::unexpected(*notice);
    // The target travels as one query value of the application page. Unencoded, a target ending in
    // ?x=1&y=2 would lose y=2 to the outer query.
    PreviewWindowSpec spec{r.label, "预览 - " + url, "index.html#/preview?url=" + encode_uri_component(url),
                           r.width, r.height, r.x, r.y, r.min_width, r.min_height, r.always_on_top};
    if (auto created = windows->create_preview_window(spec); !created)
        return std::unexpected(core::say("browser.preview_uncreated", "建预览窗失败: {reason}", {created.error()}));
    return {};
}

// Uses the same check as the window opener, so a label without the prefix or an address that is
// not http or https is refused before the window layer is asked.
Fallible<void> preview_download(const std::string& label, const std::string& raw) {
    auto url = TRY(preview_target(label, raw));
    auto windows = browser_windows();
    if (!windows)
        return std::unexpected(core::say("browser.preview_download_failed", "下载失败: {reason}", {core::say("browser.no_window_layer", "无窗口层")}));
    if (auto started = windows->download(label, url); !started)
        return std::unexpected(core::say("browser.preview_download_failed", "下载失败: {reason}", {started.error()}));
    return {};
}

// The address is checked before the lock, so a bad one is refused without waiting for a running
// capture. The lock then covers loading, picture, blanking and scheduling, and the result is held
// back until that cleanup is done.
Fallible<std::string> capture_url_screenshot(const std::string& raw) {
    auto url = TRY(normalize_url(raw));
    if (!is_web_scheme(url)) return std::unexpected(core::say("browser.web_links_only", "仅支持 http/https 链接"));
    std::lock_guard lock(g_hover_mu);
    auto result = capture_locked(url);
    const std::string label(kUrlHoverLabel);
    // Blanked through DevTools, which returns once about:blank is committed: a blanking script
    // could still be pending when the next capture loads its page, and blank that one.
    if (view_alive(label) && cdp_call(label, "Page.navigate", {{"url", "about:blank"}})) {
        // The next capture finds the page by the URL the view has seen: wait until it is the blank one.
        for (int i = 0; i < kReadyPolls && view_url(label) != std::optional<std::string>("about:blank"); ++i)
            std::this_thread::sleep_for(kReadyPollStep);
    }
    // Failed captures count too, so a view that one leaves behind still gets its close.
    auto generation = ++g_hover_generation;
    schedule_idle_close([generation] { close_hover_when_idle(generation); });
    return result;
}

// Affects later captures only; tasks already handed over stay where they are. An empty function
// brings back the default thread.
void set_url_hover_idle_scheduler(std::function<void(std::function<void()>)> scheduler) {
    std::lock_guard lock(g_scheduler_mu);
    g_hover_scheduler = std::move(scheduler);
}

void set_embed_spike_options(EmbedSpikeOptions options) {
    std::lock_guard lock(g_spike_mu);
    g_spike = std::move(options);
}

// Works on a copy of the options, so changing them during a run does not affect it. The main
// window must exist, because its size is read below.
Fallible<std::string> embed_spike() {
    EmbedSpikeOptions options;
    {
        std::lock_guard lock(g_spike_mu);
        options = g_spike;
    }
    auto windows = browser_windows();
    if (!windows || !windows->exists(kMainWindowLabel)) return std::unexpected(std::string("主窗 main 不存在"));
    auto url = http::normalise_absolute_url(options.start_url);
    if (!url) return std::unexpected("url 解析失败: " + url.error());
    const Route route{RouteKind::Direct};
    if (auto notice = runtime_change_notice(route)) return std::unexpected(*notice);
    auto size = windows->inner_size(kMainWindowLabel);
    if (!size) return std::unexpected("读主窗尺寸失败: " + size.error());
    // A scale of zero or less counts as 1. A width of 2560 at scale 2 gives 1280 - 460 - 16 = 804;
    // a window narrower than 476 after scaling gives 0.
    const double scale = size->scale > 0 ? size->scale : 1;
    const double left = std::max(size->width / scale - kSpikeWidth - kSpikeRightInset, 0.0);
    auto pipe = Routes::instance().ensure(route, {});
    if (!pipe) return std::unexpected("add_child 失败: " + pipe.error());
    const std::string label(kEmbedSpikeLabel);
    // A second run keeps the page already open and does not load start_url again.
    if (!view_alive(label))
        if (auto created = create_view({label, *url, route, *pipe}); !created) return std::unexpected("add_child 失败: " + created.error());
    auto folder = options.report_dir.empty() ? std::filesystem::temp_directory_path() : options.report_dir;
    // The thread owns copies of all it uses, since this function returns long before the delay
    // ends. The report therefore does not exist yet when the caller reads the path in the answer.
    std::thread([route, folder, delay = options.probe_delay] {
        std::this_thread::sleep_for(delay);
        write_spike_report(route, folder);
    }).detach();
    core::log::info(kPreviewLog, "[browser] embed-spike 已建于 ({}, {})，CDP {} 路由", left, kSpikeTop, route_name(route));
    return fmt::format("已在主窗右上角 ({:.0f}, {:.0f}) 嵌入 {:.0f}×{:.0f} 的子页面 {}（CDP {} 路由）；{} 秒后探测结果写入 {}", left, kSpikeTop,
                       kSpikeWidth, kSpikeHeight, label, route_name(route), options.probe_delay.count() / 1000.0, (folder / kEmbedSpikeReport).string());
}

}  // namespace tarnlex::browser
