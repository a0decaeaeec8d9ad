/*
 * Builds the blocking waits on top of the callback ones, so a back end implements only the
 * `_later` forms. Optional operations default to an error naming the operation, until a back end
 * overrides them.
 */
#include "pty/pty_backend.h"

#include <fmt/format.h>
#include <future>

#include "core/say.h"
#include "pty/limits.h"

namespace tarnlex::pty {
namespace {

std::string unsupported(std::string_view operation) {
    return core::say("pty.unsupported", "这个终端后端不支持 {operation}", {operation});
}

}  // namespace

// Only upper bounds are tested, and they are inclusive: a size equal to both limits passes, and so
// does 0x0.
Fallible<void> check_screen_size(std::uint16_t cols, std::uint16_t rows) {
    if (cols <= pty::limits::kMaxCols && rows <= pty::limits::kMaxRows) return {};
    return std::unexpected(fmt::format("terminal size {}x{} is too large (at most {}x{})", cols, rows,
                                       pty::limits::kMaxCols, pty::limits::kMaxRows));
}

Fallible<Bytes> PtyBackend::read(std::uint32_t id) {
    // Shared because std::function needs a copyable callable and a promise only moves; the
    // callback's copy also keeps the promise alive should this thread return while set_value is
    // finishing.
    auto answer = std::make_shared<std::promise<Fallible<Bytes>>>();
    auto got = answer->get_future();
    read_later(id, [answer](Fallible<Bytes> r) { answer->set_value(std::move(r)); });
    return got.get();
}

Fallible<std::uint32_t> PtyBackend::exit_status(std::uint32_t id) {
    auto answer = std::make_shared<std::promise<Fallible<std::uint32_t>>>();
    auto got = answer->get_future();
    // Must not run on the thread that has to deliver the callback, or get() below never wakes.
    exit_status_later(id, [answer](Fallible<std::uint32_t> r) { answer->set_value(std::move(r)); });
    return got.get();
}

Fallible<std::uint32_t> PtyBackend::restart(std::uint32_t) {
    return std::unexpected(unsupported("restart"));
}

Fallible<PtySnapshot> PtyBackend::snapshot(std::uint32_t, bool) {
    return std::unexpected(unsupported("snapshot"));
}

Fallible<void> PtyBackend::resume_at(std::uint32_t, std::uint64_t) {
    return std::unexpected(unsupported("resume"));
}

// Fails rather than doing nothing, so the caller knows the screen was not reset.
Fallible<void> PtyBackend::reset_screen(std::uint32_t) {
    return std::unexpected(unsupported("reset_screen"));
}

}  // namespace tarnlex::pty
