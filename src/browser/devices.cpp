/*
 * Holds the device presets, the per-tab device state and the geometry that fits a device into the
 * host window. Device words are trimmed and lowercased before they are compared. A tab's mode and
 * its explicit-desktop mark live in two containers with a mutex each, and no function here holds
 * both locks. fit_scale is the shared basis of the geometry: tab_bounds and emulation_metrics both
 * use it, so the placed area and the emulated scale agree.
 */
#include "browser/devices.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>

#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"

namespace tarnlex::browser {
namespace {

// Strip kept free at the top of the host, in units after division by the host's scale; fit_scale
// subtracts it and tab_bounds starts below it.
constexpr double kDeviceBarHeight = 70;
constexpr double kDeviceTopMargin = 8;

constexpr std::string_view kUaIphone =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Mobile/15E148 Safari/604.1";
constexpr std::string_view kUaAndroid =
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Mobile Safari/537.36";
constexpr std::string_view kUaIpad =
    "Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 "
    "Safari/604.1";

std::mutex g_modes_mu;
// The transparent comparison lets find take a string_view without building a string.
std::map<std::string, DeviceMode, std::less<>> g_modes;
std::mutex g_desktop_mu;
std::set<std::string, std::less<>> g_explicit_desktop;

std::string device_word(std::string_view device) { return core::ascii_lower(core::trim(device)); }

}  // namespace

nlohmann::ordered_json to_json(const TabDevice& device) { return core::record_json(device); }
core::RecordType record_type(const TabDevice*) { return core::record_type_of<TabDevice>("TabDevice"); }

// Built once, on the first call, and shared by reference afterwards. The two flags in each row are
// landscape and mobile, in that order; an empty user agent marks the desktop rows.
const std::vector<DeviceMode>& device_presets() {
    static const std::vector<DeviceMode> presets = {
        {"iphone15pro", "iPhone 15 Pro", 393, 852, 3, false, true, std::string(kUaIphone)},
        {"iphone-se", "iPhone SE", 375, 667, 2, false, true, std::string(kUaIphone)},
        {"iphone-max", "iPhone 15 Pro Max", 430, 932, 3, false, true, std::string(kUaIphone)},
        {"pixel8", "Pixel 8", 412, 915, 2.625, false, true, std::string(kUaAndroid)},
        {"ipad-mini", "iPad mini", 744, 1133, 2, false, true, std::string(kUaIpad)},
        {"desktop-1440", core::say("browser.desktop_preset", "桌面 {size}", {"1440×900"}), 1440, 900, 1, false, false, ""},
        {"desktop-1920", core::say("browser.desktop_preset", "桌面 {size}", {"1920×1080"}), 1920, 1080, 1, false, false, ""},
    };
    return presets;
}

nlohmann::ordered_json to_json(const DevicePresetView& preset) { return core::record_json(preset); }
// The name given outwards is DevicePreset, without the View of the C++ type.
core::RecordType record_type(const DevicePresetView*) { return core::record_type_of<DevicePresetView>("DevicePreset"); }

// Copies what a chooser needs and leaves out the user agent and the landscape flag.
std::vector<DevicePresetView> device_preset_views() {
    std::vector<DevicePresetView> out;
    for (const auto& p : device_presets()) out.push_back({p.id, p.label, p.width, p.height, p.dpr, p.mobile});
    return out;
}

nlohmann::ordered_json device_presets_json() { return core::record_json(device_preset_views()); }

std::string device_preset_ids() {
    std::string ids;
    for (const auto& p : device_presets()) ids += (ids.empty() ? "" : " / ") + p.id;
    return ids;
}

// An empty or blank word means off, and so does a spelling like " PC ", which is reduced to pc
// first.
bool is_device_off(std::string_view device) {
    static constexpr std::array<std::string_view, 6> kOff = {"", "desktop", "responsive", "pc", "off", "none"};
    auto word = device_word(device);
    return std::find(kOff.begin(), kOff.end(), word) != kOff.end();
}

// Maps mobile and phone to the default phone id. The result is a copy, so callers may change its
// fields without touching the table.
std::optional<DeviceMode> device_preset(std::string_view device) {
    auto word = device_word(device);
    if (word == "mobile" || word == "phone") word = kPhoneDeviceId;
    for (const auto& p : device_presets())
        if (p.id == word) return p;
    return std::nullopt;
}

std::optional<DeviceMode> device_mode_of(std::string_view device) { return device_preset(device); }

// Copies the mode while the lock is held, so the caller's value is unaffected by later changes to
// the map.
std::optional<DeviceMode> tab_device_mode(std::string_view label) {
    std::lock_guard lock(g_modes_mu);
    auto it = g_modes.find(label);
    if (it == g_modes.end()) return std::nullopt;
    return it->second;
}

// An absent mode erases the entry, and erasing a label that has none does nothing.
void set_tab_device_mode(std::string_view label, std::optional<DeviceMode> mode) {
    std::lock_guard lock(g_modes_mu);
    if (mode) g_modes.insert_or_assign(std::string(label), std::move(*mode));
    else if (auto it = g_modes.find(label); it != g_modes.end()) g_modes.erase(it);
}

void mark_explicit_desktop(std::string_view label, bool on) {
    std::lock_guard lock(g_desktop_mu);
    if (on) g_explicit_desktop.emplace(label);
    else if (auto it = g_explicit_desktop.find(label); it != g_explicit_desktop.end()) g_explicit_desktop.erase(it);
}

bool is_explicit_desktop(std::string_view label) {
    std::lock_guard lock(g_desktop_mu);
    return g_explicit_desktop.contains(label);
}

// Gives the factor that shrinks the device to fit, never above 1 and never below 0.25. A host of
// 1600×1200 at scale 2 offers 800×600, less 70 for the bar; a visible size of 393×852 then gives
// the smaller of 800/393 and 530/852, about 0.62. An unknown host size gives 1, a scale of 0 or
// less counts as 1, and the lower bounds of 1 avoid division by zero.
double fit_scale(const std::optional<HostSize>& host, const DeviceMode& mode) {
    if (!host) return 1;
    double s = host->scale > 0 ? host->scale : 1;
    double aw = std::max(host->width / s, 1.0);
    double ah = std::max(host->height / s - kDeviceBarHeight, 1.0);
    double f = std::min(aw / std::max(mode.visible_width(), 1u), ah / std::max(mode.visible_height(), 1u));
    return std::clamp(f, 0.25, 1.0);
}

TabBounds tab_bounds(const HostSize& host, const std::optional<DeviceMode>& mode) {
    auto whole = tab_bounds(host);
    if (!mode) return whole;
    double f = fit_scale(host, *mode);
    // The cut to the whole area matters when the factor hits its floor: 1920 at 0.25 is 480, too
    // wide for an area of 400.
    double w = std::max(std::min(mode->visible_width() * f, whole.width), 1.0);
    double h = std::max(std::min(mode->visible_height() * f, whole.height), 1.0);
    double x = std::max((whole.width - w) * 0.5, 0.0);
    // Centred across, but kept near the bar: with 130 units spare in height, half is 65, which is
    // limited to 8, so y is 78.
    double y = kDeviceBarHeight + std::min(std::max((whole.height - h) * 0.5, 0.0), kDeviceTopMargin);
    return {x, y, w, h};
}

EmulationMetrics emulation_metrics(const std::optional<HostSize>& host, const DeviceMode& mode) {
    return {mode.dpr, fit_scale(host, mode), mode.visible_width(), mode.visible_height(), mode.mobile};
}

// Without a stored mode the answer has only mode and note, so readers must not expect width or
// height there.
nlohmann::ordered_json describe_viewport(std::string_view label) {
    auto mode = tab_device_mode(label);
    if (!mode) return {{"mode", "desktop"}, {"note", "响应式（按窗口宽度铺满），非移动端模拟"}};
    return {{"mode", mode->id},
            {"label", mode->label},
            {"width", mode->visible_width()},
            {"height", mode->visible_height()},
            {"dpr", mode->dpr},
            {"landscape", mode->landscape},
            {"mobile", mode->mobile},
            {"note", mode->mobile ? "当前是设备模拟画幅，坐标类工具（clickables / click_at / tap）都以这个视口为准"
                                  : "当前是桌面固定视口（未开触摸/未改 UA），与窗口大小无关；坐标类工具都以这个视口为准"}};
}

}  // namespace tarnlex::browser
