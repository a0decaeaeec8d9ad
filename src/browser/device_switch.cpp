/*
 * Switches a tab between the responsive desktop and an emulated device, and reports what lies
 * outside the viewport. A request is turned into a checked DeviceMode, stored for the tab, applied
 * by a re-layout and handed to an emulation keeper; the page is then probed until it agrees or
 * time runs out. The answer keeps the requested values apart from those the page reports. The
 * offscreen part is independent: a script measures the page and offscreen_note turns its numbers
 * into a sentence.
 */
#include "browser/device_switch.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <thread>

#include "browser/devices.h"
#include "browser/emulation.h"
#include "browser/labels.h"
#include "browser/page.h"
#include "browser/tabs.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "ipc/events.h"

namespace tarnlex::browser {
namespace {

// Has to be an id in the preset table: requested_mode dereferences the lookup without a check, to
// give a custom device its default user agent.
constexpr std::string_view kUaIphoneFallback = "iphone15pro";
// How long the answer waits for the keeper's first batch before it reports the overrides missing.
constexpr auto kFirstBatchLimit = std::chrono::seconds(3);
constexpr auto kSettle = std::chrono::milliseconds(400);
constexpr auto kAfterReload = std::chrono::milliseconds(300);
constexpr auto kProbeStep = std::chrono::milliseconds(50);

constexpr std::string_view kOffNote = "已关闭设备模拟：CDP 覆写随调试会话断开自动还原，画幅回到响应式铺满";
constexpr std::string_view kMobileNote =
    "覆写由常驻调试会话保持，device=\"desktop\" 或关窗自动还原。坐标类工具（browser_snapshot 的 clickables / browser_click_at / "
    "browser_tap）此后都以这个视口为准";
constexpr std::string_view kDesktopNote =
    "桌面固定视口：页面按这个宽高渲染，与窗口实际大小无关（窗口放不下时按 fitScale "
    "等比缩小显示，视口 CSS 尺寸不变）。未开触摸模拟、未覆写 UA。想要完整清晰的整页图请用 "
    "browser_screenshot(full_page=true)；device=\"desktop\" 或关窗还原为随窗口铺满";

// set_device compares width and dpr with the requested mode, so these two keys must keep their
// names; the others only inform the reader of the answer.
constexpr std::string_view kAppliedProbe =
    "({width:innerWidth,height:innerHeight,dpr:devicePixelRatio,maxTouchPoints:navigator.maxTouchPoints,"
    "ua:String(navigator.userAgent).slice(0,60)})";

// An absent mode announces that the tab is no longer emulating a device.
void emit_device_changed(const std::string& label, const std::optional<DeviceMode>& mode) {
    ipc::emit(kDeviceChangedEvent, core::parse_json(core::dump_json(to_json(TabDevice{label, mode}))));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter because tolower is undefined for negative values, which a plain
               // char can hold for non-ASCII bytes.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Builds the mode from a custom size or from a copy of a preset with the request's fields laid
// over it. A pixel8 request with only width 360 gives 360×915 at dpr 2.625. The custom form needs
// both width and height, counts as mobile and takes dpr 2 when none is given.
Fallible<DeviceMode> requested_mode(const SetDeviceRequest& r, const std::string& device) {
    DeviceMode mode;
    if (ascii_iequals(device, "custom")) {
        if (!r.width) return std::unexpected(core::say("browser.custom_width", "custom 设备必须提供 width"));
        if (!r.height) return std::unexpected(core::say("browser.custom_height", "custom 设备必须提供 height"));
        auto phone = device_preset(kUaIphoneFallback);
        mode = {"custom", core::say("browser.custom_device", "自定义 {width}×{height}", {std::to_string(*r.width), std::to_string(*r.height)}), *r.width, *r.height, r.dpr.value_or(2), false, true,
                r.ua.value_or(phone->user_agent)};
    } else {
        auto preset = device_preset(device);
        if (!preset) return std::unexpected(core::say("browser.device_unknown", "未知设备 {device}（可选：{choices}）", {device, device_preset_ids()}));
        mode = *preset;
        if (r.width) mode.width = *r.width;
        if (r.height) mode.height = *r.height;
        if (r.dpr) mode.dpr = *r.dpr;
        if (r.ua) mode.user_agent = *r.ua;
    }
    // Limits hold for presets and custom sizes alike: a width of 5000 becomes 3000, a height of
    // 100 becomes 200 and a dpr of 0.5 becomes 1. Landscape is only recorded as a flag; width and
    // height are not swapped here.
    mode.width = std::clamp<std::uint32_t>(mode.width, 200, 3000);
    mode.height = std::clamp<std::uint32_t>(mode.height, 200, 3000);
    mode.dpr = std::clamp(mode.dpr, 1.0, 4.0);
    mode.landscape = r.landscape.value_or(false);
    return mode;
}

}  // namespace

// The pointer only selects the overload and is not read.
core::RecordType record_type(const DeviceOff*) { return core::record_type_of<DeviceOff>("DeviceOff"); }
core::RecordType record_type(const DeviceOn*) { return core::record_type_of<DeviceOn>("DeviceOn"); }

// The result is dropped, so callers do not learn from this call whether the page began to reload.
void reload_tab(const std::string& label) { (void)eval_in_target(label, "try{location.reload();}catch(e){}"); }

// Takes the off path for an absent device as well as for the off words. On the other path it
// blocks the caller: 0.4 s to settle, 0.3 s more after a reload, up to 3 s for the first batch and
// up to 3 s for the page to agree, about 6.7 s plus the probes themselves. Overrides that fail do
// not make the call fail; they are reported inside the answer.
Fallible<DeviceSwitch> set_device(const SetDeviceRequest& r) {
    if (auto refused = check_preview_label(r.label)) return std::unexpected(*refused);
    auto surfaces = tab_surfaces();
    if (!surfaces || !surfaces->host_exists()) return std::unexpected(core::say("browser.host_missing", "会话浏览器宿主窗不存在"));
    std::string device = r.device.value_or("");
    if (is_device_off(device)) {
        stop_emulation_keeper(r.label);
        set_tab_device_mode(r.label, std::nullopt);
        // Kept opposite to the stored mode on both paths: a tab marked here has no mode, and one
        // given a mode loses the mark.
        mark_explicit_desktop(r.label, true);
        relayout_tab(r.label);
        if (r.reload.value_or(true)) reload_tab(r.label);
        emit_device_changed(r.label, std::nullopt);
        return DeviceOff{.note = std::string(kOffNote)};
    }
    // Comes before the first change of state, so a refused request leaves the tab as it was.
    auto mode = TRY(requested_mode(r, device));
    // Unless the request decides, mobile modes reload and fixed desktop sizes do not; switching
    // off reloads by default.
    bool reload = r.reload.value_or(mode.mobile);
    // relayout_tab receives only the label, so the new mode has to be stored before it is called.
    set_tab_device_mode(r.label, mode);
    mark_explicit_desktop(r.label, false);
    relayout_tab(r.label);
    std::string ignored;
    auto started = start_emulation_keeper(surfaces->host_size(&ignored), r.label, mode);
    emit_device_changed(r.label, mode);
    std::this_thread::sleep_for(kSettle);
    if (reload) {
        reload_tab(r.label);
        std::this_thread::sleep_for(kAfterReload);
    }
    // The overrides exist only once the keeper has sent them: say so rather than assume it.
    Fallible<void> applied = std::unexpected(core::say("browser.emulation_not_ready", "设备模拟会话 3 秒内未就绪"));
    // Once the future is ready, the keeper's own success or error replaces the timeout error
    // prepared above.
    if (started.first_batch.wait_for(kFirstBatchLimit) == std::future_status::ready) applied = started.first_batch.get();
    // The page takes the overrides on its own time after the keeper sent them: the answer shows
    // what the page reports once it agrees, or at the limit whatever it reports then.
    auto probed = cdp_eval_json(r.label, kAppliedProbe);
    // The fallbacks -1 and 0 stand for missing keys and cannot match, as the clamps keep the size
    // and the dpr above them.
    const auto settled = [&](const nlohmann::json& p) {
        return p.is_object() && p.value("width", -1.0) == mode.visible_width() && p.value("dpr", 0.0) == mode.dpr;
    };
    // Polling is skipped when the overrides failed, since the page could not be expected to agree,
    // and ends as soon as a probe fails.
    for (const auto until = std::chrono::steady_clock::now() + kFirstBatchLimit;
         applied && probed && !settled(*probed) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(kProbeStep);
        probed = cdp_eval_json(r.label, kAppliedProbe);
    }
    // applied holds the last probe even if it still differs from the request; overridesApplied
    // reflects only the keeper's result.
    DeviceOn answer{.device = mode.id,
                    .label = mode.label,
                    .width = mode.visible_width(),
                    .height = mode.visible_height(),
                    .dpr = mode.dpr,
                    .landscape = mode.landscape,
                    .fitScale = started.metrics.scale,
                    .userAgent = mode.user_agent,
                    .overridesApplied = applied.has_value(),
                    .applied = probed ? std::optional(core::ForeignJson{*probed}) : std::nullopt,
                    .note = std::string(mode.mobile ? kMobileNote : kDesktopNote)};
    if (!applied) answer.overridesError = applied.error();
    return answer;
}

// A shorthand for set_device that reloads in both directions. Dpr and landscape stay unset, so the
// phone preset's dpr and portrait apply; when disabling, width, height and ua are ignored.
Fallible<DeviceSwitch> emulate_mobile(const std::string& label, bool enabled, std::optional<std::uint32_t> width,
                                                std::optional<std::uint32_t> height, std::optional<std::string> ua) {
    SetDeviceRequest r;
    r.label = label;
    r.reload = true;
    if (enabled) {
        r.device = std::string(kPhoneDeviceId);
        r.width = width;
        r.height = height;
        r.ua = std::move(ua);
    } else {
        r.device = "desktop";
    }
    return set_device(r);
}

Fallible<TabDevice> get_device(const std::string& label) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    return TabDevice{label, tab_device_mode(label)};
}

namespace {

// Looks at no more than the first 5000 elements and returns the three containers that hide the
// most. A container counts if it is at least 200 px wide, overflows by more than 8 px and overlaps
// the viewport vertically; overflow hidden qualifies too. For the page, a width of 1600 in a 1280
// viewport scrolled by 100 leaves 220 on the right.
constexpr std::string_view kOffscreenScript = R"JS((()=>{
const de=document.documentElement,b=document.body;
const vw=innerWidth,vh=innerHeight;
const sx=window.scrollX||(de&&de.scrollLeft)||0,sy=window.scrollY||(de&&de.scrollTop)||0;
const pw=Math.max(de?de.scrollWidth:0,b?b.scrollWidth:0),ph=Math.max(de?de.scrollHeight:0,b?b.scrollHeight:0);
const all=document.getElementsByTagName('*'),n=Math.min(all.length,5000),found=[];
const scrolls=v=>v==='auto'||v==='scroll'||v==='hidden';
for(let i=0;i<n;i++){const el=all[i];
const dx=el.scrollWidth-el.clientWidth,dy=el.scrollHeight-el.clientHeight;
if(!(dx>8||dy>8)||el.clientWidth<200)continue;
const cs=getComputedStyle(el);if(!scrolls(cs.overflowX)&&!scrolls(cs.overflowY))continue;
const r=el.getBoundingClientRect();if(r.width<2||r.height<2||r.top>vh||r.bottom<0)continue;
const tag=el.tagName.toLowerCase(),cls=(typeof el.className==='string'?el.className:'').trim().split(/\s+/)[0];
const sel=el.id?tag+'#'+el.id:(cls?tag+'.'+cls:tag);
const hr=Math.round(dx-el.scrollLeft),hb=Math.round(dy-el.scrollTop);
found.push({sel,hiddenRight:hr>8?hr:0,hiddenBottom:hb>8?hb:0});}
found.sort((a,c)=>(c.hiddenRight+c.hiddenBottom)-(a.hiddenRight+a.hiddenBottom));
return {width:vw,height:vh,dpr:devicePixelRatio,page:{width:pw,height:ph},scroll:{x:Math.round(sx),y:Math.round(sy)},
offscreen:{right:Math.max(0,Math.round(pw-vw-sx)),below:Math.max(0,Math.round(ph-vh-sy)),containers:found.slice(0,3)}};
})())JS";

// Anything that is not a number under that key reads as 0, which offscreen_note treats as nothing
// hidden; a fraction such as 12.7 becomes 12.
std::int64_t int_at(const nlohmann::json& v, std::string_view key) {
    if (!v.is_object()) return 0;
    auto it = v.find(key);
    return it != v.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

}  // namespace

// Adds the note to the probe result. For containers it takes the largest hidden amount in each
// direction, not the sum: 120, 300 and 0 on the right are told as 300, and the largest amount
// below may belong to another container.
nlohmann::json offscreen_note(nlohmann::json probed) {
    if (!probed.is_object()) return probed;
    const nlohmann::json none = nlohmann::json::object();
    const auto& off = probed.contains("offscreen") ? probed["offscreen"] : none;
    std::int64_t right = int_at(off, "right"), below = int_at(off, "below"), in_right = 0, in_below = 0;
    // The key is tested first because operator[] on a const json value must not be given a missing
    // key.
    if (off.is_object() && off.contains("containers") && off["containers"].is_array())
        for (const auto& c : off["containers"]) {
            in_right = std::max(in_right, int_at(c, "hiddenRight"));
            in_below = std::max(in_below, int_at(c, "hiddenBottom"));
        }
    std::vector<std::string> phrases;
    if (right > 0) phrases.push_back(fmt::format("页面右侧还有 {}px", right));
    if (below > 0) phrases.push_back(fmt::format("页面下方还有 {}px", below));
    if (in_right > 0) phrases.push_back(fmt::format("内部滚动容器右侧藏了 {}px", in_right));
    if (in_below > 0) phrases.push_back(fmt::format("内部滚动容器下方藏了 {}px", in_below));
    if (phrases.empty()) {
        probed["note"] = "截图/坐标都以这个视口为准；当前未探测到画面外内容";
        return probed;
    }
    // The page renders at a fixed width here as on any system: the note does not limit the
    // remedy to one platform.
    probed["note"] = fmt::format(
        "注意：{} 未出现在画面里。别按画面内容下结论：读数据用 browser_extract / browser_extract_table（走 DOM，不受视口限制）；要看全貌用 "
        "browser_screenshot(full_page=true)；容器内部横向内容可用 browser_scroll(selector=...) 滚进来。以上都不够再考虑 "
        "browser_set_device(device=\"desktop-1920\")——它把视口**钉死**在该宽度（窗口再宽也只渲染这么宽、右侧留白），别当成默认手段",
        fmt::join(phrases, "、"));
    return probed;
}

// A failed probe gives a JSON null rather than an error, so a caller can attach the result as it
// is.
nlohmann::json probe_offscreen(const std::string& label) {
    auto probed = cdp_eval_json(label, kOffscreenScript);
    if (!probed) return nullptr;
    return offscreen_note(std::move(*probed));
}

}  // namespace tarnlex::browser
