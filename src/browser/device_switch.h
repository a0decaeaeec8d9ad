#pragma once
// Switching a tab's device: a preset, a custom size or off, the re-layout, the keeper, the
// reload and the probe of what the page now sees.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "browser/devices.h"
#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::browser {

struct SetDeviceRequest {
    std::string label;
    std::optional<std::string> device;
    std::optional<bool> landscape;
    std::optional<std::uint32_t> width, height;
    std::optional<double> dpr;
    std::optional<std::string> ua;
    std::optional<bool> reload;
};

// A tab put back on the desktop.
struct DeviceOff {
    bool ok = true;
    std::string device = "desktop";
    std::string note;
};
constexpr auto fields_of(const DeviceOff*) {
    using R = DeviceOff;
    return std::tuple{core::field("ok", &R::ok), core::field("device", &R::device), core::field("note", &R::note)};
}
// A tab emulating a device, with what its page reports once the overrides are in (null when the
// page could not be asked) and why they are not, if they are not.
struct DeviceOn {
    bool ok = true;
    std::string device;
    std::string label;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double dpr = 1;
    bool landscape = false;
    double fitScale = 1;
    std::string userAgent;
    bool overridesApplied = false;
    std::optional<core::ForeignJson> applied;
    std::string note;
    std::optional<std::string> overridesError;
};
constexpr auto fields_of(const DeviceOn*) {
    using R = DeviceOn;
    return std::tuple{core::field("ok", &R::ok),
                      core::field("device", &R::device),
                      core::field("label", &R::label),
                      core::field("width", &R::width),
                      core::field("height", &R::height),
                      core::field("dpr", &R::dpr),
                      core::field("landscape", &R::landscape),
                      core::field("fitScale", &R::fitScale),
                      core::field("userAgent", &R::userAgent),
                      core::field("overridesApplied", &R::overridesApplied),
                      core::field("applied", &R::applied),
                      core::field("note", &R::note),
                      core::field("overridesError", &R::overridesError).absent_omitted()};
}
using DeviceSwitch = std::variant<DeviceOff, DeviceOn>;

Fallible<DeviceSwitch> set_device(const SetDeviceRequest& request);
Fallible<DeviceSwitch> emulate_mobile(const std::string& label, bool enabled, std::optional<std::uint32_t> width,
                                      std::optional<std::uint32_t> height, std::optional<std::string> ua);
Fallible<TabDevice> get_device(const std::string& label);
// The page's content outside its viewport, with a note for the automation host; null on failure.
nlohmann::json probe_offscreen(const std::string& label);
// The offscreen script's result with its note (another value unchanged).
nlohmann::json offscreen_note(nlohmann::json probed);

// Reloads the page without waiting.
void reload_tab(const std::string& label);

}  // namespace tarnlex::browser
