#pragma once
// Switching a tab's device: a preset, a custom size or off, the re-layout, the keeper, the
// reload and the probe of what the page now sees.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.h"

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

Fallible<nlohmann::ordered_json> set_device(const SetDeviceRequest& request);
Fallible<nlohmann::ordered_json> emulate_mobile(const std::string& label, bool enabled, std::optional<std::uint32_t> width,
                                                std::optional<std::uint32_t> height, std::optional<std::string> ua);
// {childLabel, device}.
Fallible<nlohmann::ordered_json> get_device(const std::string& label);
// The page's content outside its viewport, with a note for the automation host; null on failure.
nlohmann::json probe_offscreen(const std::string& label);
// The offscreen script's result with its note (another value unchanged).
nlohmann::json offscreen_note(nlohmann::json probed);

// Reloads the page without waiting.
void reload_tab(const std::string& label);

}  // namespace tarnlex::browser
