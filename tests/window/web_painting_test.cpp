// Whether OpenGL is a software rasterizer, as the web processes' painting is chosen by it: Mesa
// lists its software device beside every GPU, so only a machine with nothing else is one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web_painting.h"

using namespace tarnlex;

TEST(WebPainting, SoftwareOnlyWhenNothingButMesasSoftwareDeviceOrMesaIsToldSo) {
    const std::string software = "EGL_MESA_device_software EGL_EXT_device_drm_render_node";
    const std::string gpu = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
    // An extension whose name only begins like the software one.
    const std::string lookalike = "EGL_MESA_device_software_not";
    struct Case {
        const char* what;
        std::vector<std::string> devices;
        std::optional<std::string_view> always_software;
        bool software;
    };
    const std::vector<Case> cases{
        {"the software device alone", {software}, std::nullopt, true},
        {"a GPU beside it", {software, gpu}, std::nullopt, false},
        {"a GPU alone (a vendor's own EGL)", {gpu}, std::nullopt, false},
        {"no device, or no way to ask", {}, std::nullopt, false},
        {"a longer name", {lookalike}, std::nullopt, false},
        {"Mesa told to render in software", {software, gpu}, "1", true},
        {"... in words", {gpu}, "true", true},
        {"... told not to", {software, gpu}, "0", false},
        {"... with a word Mesa does not read", {software, gpu}, "on", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::gl_is_software(c.devices, c.always_software), c.software) << c.what;
}
