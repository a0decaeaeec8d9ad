/*
 * Runs the element picker of a tab and takes pictures of page rectangles. Starting puts the label
 * in a mutex-guarded set and injects the picker script; the page's answer comes back through
 * design_pick, which removes the label and emits the pick as an event. One start therefore yields
 * at most one event, and a stop in between makes a late answer count for nothing.
 */
#include "browser/design_mode.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "browser/embedded_texts.h"
#include "browser/errors.h"
#include "browser/labels.h"
#include "browser/page.h"
#include "browser/tabs.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "ipc/events.h"

namespace tarnlex::browser {
namespace {

std::mutex g_design_mu;
std::set<std::string> g_design_labels;

// True when the label was in design mode; it is not any more.
bool leave_design_mode(const std::string& label) {
    std::lock_guard lock(g_design_mu);
    return g_design_labels.erase(label) > 0;
}

std::uint64_t now_millis() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

Fallible<void> design_mode_start(const std::string& label) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    {
        std::lock_guard lock(g_design_mu);
        // Entered before the script runs, so that a pick sent right away already finds its label
        // here.
        g_design_labels.insert(label);
    }
    return eval_in_target(label, std::string(embedded::picker_js));
}

Fallible<void> design_mode_stop(const std::string& label) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    // The label goes first, so a pick already on its way is dropped even if the script below does
    // not reach the page.
    leave_design_mode(label);
    (void)eval_in_target(label, "window.__tarnlexPickStop&&window.__tarnlexPickStop()");
    return {};
}

bool in_design_mode(const std::string& label) {
    std::lock_guard lock(g_design_mu);
    return g_design_labels.contains(label);
}

Fallible<void> design_pick(const std::string& caller, const std::string& payload) {
    if (!is_embed_label(caller)) return std::unexpected(core::say("browser.design_embed_only", "仅嵌入面板可使用设计模式回传通道"));
    // Refused before the tab leaves design mode, so the user can pick again.
    if (payload.size() > kDesignPickLimit)
        return std::unexpected(core::say("browser.design_pick_too_big", "选中内容过大（{size} 字节，上限 {limit}）", {std::to_string(payload.size()), std::to_string(kDesignPickLimit)}));
    // Erasing and testing are one step under the lock, so of two picks arriving together only one
    // goes on. The other returns success without an event.
    if (!leave_design_mode(caller)) return {};
    nlohmann::json pick;
    try {
        pick = core::parse_json_or_throw(payload);
    } catch (const std::exception& e) {
        return std::unexpected(core::say("browser.design_pick_bad", "选中 payload 非法 JSON: {reason}", {e.what()}));
    }
    // Overwrites a label the page may have put in itself, so listeners get the tab that really
    // sent the pick.
    if (pick.is_object()) pick["label"] = caller;
    park_behind_main(false);
    ipc::emit(kDesignPickEvent, std::move(pick));
    return {};
}

Fallible<std::string> design_capture(const std::string& label, double x, double y, double width, double height,
                                     std::optional<double> dpr) {
    // The lambda gathers the early returns, so that each error passes through record_if_error
    // below.
    auto result = [&]() -> Fallible<std::string> {
        if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
        if (width < 1 || height < 1) return std::unexpected(std::string("[error] 选中区域尺寸为 0"));
        // A missing dpr counts as 1; 0.5 is raised to 1 and 4 lowered to 3.
        double scale = std::clamp(dpr.value_or(1.0), 1.0, 3.0);
        nlohmann::json params = {{"format", "png"},
                                 {"clip", {{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"scale", scale}}}};
        return capture_to_file(label, params, fmt::format("design-{}-{}.png", label, now_millis()), false);
    }();
    return record_if_error("browser_design_capture", std::optional<std::string>(label), result);
}

}  // namespace tarnlex::browser
