#pragma once
// How the web processes paint their pages: through OpenGL where the machine has a GPU, with the
// CPU where its OpenGL is a software rasterizer. Only the environment the web processes inherit
// is touched; the window's "disable GPU acceleration" switch is the window's own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlex::platform {

// True when OpenGL can only be a software rasterizer: Mesa is told to render in software
// (LIBGL_ALWAYS_SOFTWARE as Mesa reads it), or every EGL device is Mesa's software one. Mesa
// lists that one beside each GPU, so one software device alone says nothing. `devices` holds
// each device's extension string; none (or no way to ask) is not a software rasterizer.
bool gl_is_software(const std::vector<std::string>& devices, std::optional<std::string_view> always_software);

// Under a software OpenGL (no GPU, a virtual machine, a bare X server) WebKit still paints and
// composites through GL, emulated on the CPU: each of its painting threads compiles its own
// shaders and keeps its own textures and layer buffers, most of the web process's memory, and
// spends more CPU than Skia's own raster does. There the web processes paint with the CPU and
// compose their pages without GL (WebKit's non-composited mode, which the window tests run in);
// with a GPU nothing changes, and a variable already set is left as it is. Called first in
// main(), before any thread starts: it sets the process's environment.
void choose_web_painting();

}  // namespace tarnlex::platform
