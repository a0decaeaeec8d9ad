#include "pty/pty_backend.h"

#include <future>

namespace tarnlex::pty {

Fallible<Bytes> PtyBackend::read(std::uint32_t id) {
    auto answer = std::make_shared<std::promise<Fallible<Bytes>>>();
    auto got = answer->get_future();
    read_later(id, [answer](Fallible<Bytes> r) { answer->set_value(std::move(r)); });
    return got.get();
}

Fallible<std::uint32_t> PtyBackend::exit_status(std::uint32_t id) {
    auto answer = std::make_shared<std::promise<Fallible<std::uint32_t>>>();
    auto got = answer->get_future();
    exit_status_later(id, [answer](Fallible<std::uint32_t> r) { answer->set_value(std::move(r)); });
    return got.get();
}

Fallible<std::uint32_t> PtyBackend::restart(std::uint32_t) {
    return std::unexpected("restart not supported by this backend");
}

Fallible<PtySnapshot> PtyBackend::snapshot(std::uint32_t, bool) {
    return std::unexpected("snapshot not supported by this backend");
}

Fallible<void> PtyBackend::reset_screen(std::uint32_t) {
    return std::unexpected("reset_screen not supported by this backend");
}

}  // namespace tarnlex::pty
