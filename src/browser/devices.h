#pragma once
// Device modes of tabs: the preset table, the device words, the per-tab mode and the
// explicit-desktop mark, and the geometry of an emulated tab (fitScale, framed bounds, the
// metrics the emulation keeper sends). Nothing here talks to a page.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/surfaces.h"
#include "core/record_json.h"

namespace tarnlex::browser {

inline constexpr std::string_view kDeviceChangedEvent = "browser://device-changed";
inline constexpr std::string_view kPhoneDeviceId = "iphone15pro";

struct DeviceMode {
    std::string id;
    std::string label;
    std::uint32_t width = 0;   // portrait
    std::uint32_t height = 0;  // portrait
    double dpr = 1;
    bool landscape = false;
    bool mobile = false;
    std::string user_agent;  // never written out; empty means no override

    // What is shown: width and height exchanged in landscape.
    std::uint32_t visible_width() const { return landscape ? height : width; }
    std::uint32_t visible_height() const { return landscape ? width : height; }
};
constexpr auto fields_of(const DeviceMode*) {
    using R = DeviceMode;
    return std::tuple{core::field("id", &R::id),   core::field("label", &R::label),         core::field("width", &R::width),
                      core::field("height", &R::height), core::field("dpr", &R::dpr), core::field("landscape", &R::landscape),
                      core::field("mobile", &R::mobile)};
}

// A tab's device as the page asks for it: none on the desktop.
struct TabDevice {
    std::string childLabel;
    std::optional<DeviceMode> device;
};
constexpr auto fields_of(const TabDevice*) {
    return std::tuple{core::field("childLabel", &TabDevice::childLabel), core::field("device", &TabDevice::device)};
}
nlohmann::ordered_json to_json(const TabDevice& device);

// The seven presets in their fixed order.
const std::vector<DeviceMode>& device_presets();
// A preset as the device menu lists it.
struct DevicePresetView {
    std::string id;
    std::string label;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double dpr = 1;
    bool mobile = false;
};
constexpr auto fields_of(const DevicePresetView*) {
    using R = DevicePresetView;
    return std::tuple{core::field("id", &R::id), core::field("label", &R::label), core::field("width", &R::width),
                      core::field("height", &R::height), core::field("dpr", &R::dpr),
                      core::field("mobile", &R::mobile)};
}
nlohmann::ordered_json to_json(const DevicePresetView& preset);
std::vector<DevicePresetView> device_preset_views();
nlohmann::ordered_json device_presets_json();
// The preset ids joined by " / ".
std::string device_preset_ids();

// Device words are trimmed and lower-cased first.
bool is_device_off(std::string_view device);
// Aliases applied ("mobile", "phone"), then an exact preset id.
std::optional<DeviceMode> device_preset(std::string_view device);
// A preset's mode, portrait, with the preset's user agent.
std::optional<DeviceMode> device_mode_of(std::string_view device);

// The per-tab state (process-wide, not persisted).
std::optional<DeviceMode> tab_device_mode(std::string_view label);
void set_tab_device_mode(std::string_view label, std::optional<DeviceMode> mode);
void mark_explicit_desktop(std::string_view label, bool on);
bool is_explicit_desktop(std::string_view label);

// The factor (0.25 to 1) by which the visible viewport is shrunk to fit under the host's bar;
// 1 when the host size is unknown.
double fit_scale(const std::optional<HostSize>& host, const DeviceMode& mode);
// The tab's rectangle: the whole area under the bar without a mode, else the scaled viewport
// centred horizontally with a top margin of at most 8.
TabBounds tab_bounds(const HostSize& host, const std::optional<DeviceMode>& mode);

struct EmulationMetrics {
    double dpr = 1;
    double scale = 1;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool mobile = false;
    bool operator==(const EmulationMetrics&) const = default;
};
EmulationMetrics emulation_metrics(const std::optional<HostSize>& host, const DeviceMode& mode);

// The tab's viewport for an automation answer: "desktop" with its note, or the mode.
nlohmann::ordered_json describe_viewport(std::string_view label);

}  // namespace tarnlex::browser
