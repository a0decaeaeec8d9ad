#include "pty/pty_backend.h"

namespace tarnlex::pty_backend {

Fallible<std::uint32_t> PtyBackend::restart(std::uint32_t) {
    return std::unexpected("restart not supported by this backend");
}

Fallible<PtySnapshot> PtyBackend::snapshot(std::uint32_t, bool) {
    return std::unexpected("snapshot not supported by this backend");
}

Fallible<void> PtyBackend::reset_screen(std::uint32_t) {
    return std::unexpected("reset_screen not supported by this backend");
}

}  // namespace tarnlex::pty_backend
