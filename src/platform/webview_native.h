#pragma once
// Native capture of a web view's pixels. Linux has no such entry for our web views, so the
// embedded browser asks here first and, on this answer, captures through DevTools instead.
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::platform {

inline constexpr std::string_view kNativeCaptureUnsupported = "[unsupported] 本平台尚未实现原生 webview 截图";

// Always fails at once with kNativeCaptureUnsupported.
Fallible<std::string> capture_unsupported();

}  // namespace tarnlex::platform
