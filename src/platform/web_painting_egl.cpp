#include "platform/web_painting.h"

// Only the device queries are used: no X11 types, so none of Xlib's macros.
#define EGL_NO_X11
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/limits.h"

namespace tarnlex::platform {
namespace {

// The extension by which Mesa marks its software device (llvmpipe, softpipe).
constexpr std::string_view kSoftwareDevice = "EGL_MESA_device_software";

bool has_extension(std::string_view list, std::string_view name) {
    for (size_t at = list.find(name); at != std::string_view::npos; at = list.find(name, at + 1)) {
        const size_t end = at + name.size();
        if ((at == 0 || list[at - 1] == ' ') && (end == list.size() || list[end] == ' ')) return true;
    }
    return false;
}

// Each EGL device's extension string; empty when EGL cannot enumerate its devices.
std::vector<std::string> egl_devices() {
    auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    if (!query_devices || !query_string) return {};
    std::array<EGLDeviceEXT, limits::kMaxEglDevices> devices{};
    EGLint count = 0;
    if (!query_devices(static_cast<EGLint>(devices.size()), devices.data(), &count)) return {};
    std::vector<std::string> out;
    for (EGLint i = 0; i < count; ++i) {
        const char* extensions = query_string(devices[i], EGL_EXTENSIONS);
        out.emplace_back(extensions ? extensions : "");
    }
    return out;
}

}  // namespace

bool gl_is_software(const std::vector<std::string>& devices, std::optional<std::string_view> always_software) {
    // Mesa's own reading of the variable: these words say yes, anything else no.
    if (always_software) {
        static constexpr std::array<std::string_view, 4> kYes{"1", "true", "y", "yes"};
        if (std::ranges::find(kYes, *always_software) != kYes.end()) return true;
    }
    return !devices.empty() && std::ranges::all_of(devices, [](const std::string& d) { return has_extension(d, kSoftwareDevice); });
}

void choose_web_painting() {
    // Both chosen already: no need to ask EGL.
    if (std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING") && std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) return;
    const char* always = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    if (!gl_is_software(egl_devices(), always ? std::optional<std::string_view>(always) : std::nullopt)) return;
    // Values already set are the user's own choice.
    ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

}  // namespace tarnlex::platform
