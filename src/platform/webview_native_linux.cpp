/*
 * Answers a native capture request with the fixed unsupported error.
 */
#include "platform/webview_native.h"

namespace tarnlex::platform {

Fallible<std::string> capture_unsupported() { return std::unexpected(std::string(kNativeCaptureUnsupported)); }

}  // namespace tarnlex::platform
