#pragma once
// A terminal's screen as its output drew it, for snapshots: fed by the thread that receives the
// output as each block arrives, so a snapshot never waits for a parse and always knows the
// offset it ends at. Local terminals and remote ones keep their screens in it.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pty/limits.h"
#include "pty/pty_backend.h"
#include "pty/terminal_screen.h"

namespace tarnlex::pty {

class ScreenModel {
public:
    ScreenModel(std::uint16_t cols, std::uint16_t rows) : screen_(cols, rows, limits::kInProcessScrollbackLines) {}

    // The block's offset in the terminal's output; the answers to requests in it go to `answers`.
    std::uint64_t feed(const std::uint8_t* data, std::size_t size, std::string& answers) {
        std::lock_guard lock(mu_);
        screen_.feed(data, size);
        answers = screen_.take_answers();
        const std::uint64_t at = fed_;
        fed_ += size;
        return at;
    }
    void resize(std::uint16_t cols, std::uint16_t rows) {
        std::lock_guard lock(mu_);
        screen_.resize(cols, rows);
    }
    PtySnapshot snapshot(bool include_history) {
        std::lock_guard lock(mu_);
        return {screen_.cols(), screen_.rows(), screen_.snapshot(include_history, limits::kMaxSnapshotBytes), fed_};
    }

private:
    std::mutex mu_;
    TerminalScreen screen_;
    std::uint64_t fed_ = 0;
};

// A snapshot as the page reads it: cols and rows as little-endian 16-bit values, the output
// offset the screen ends at as a little-endian 64-bit value (where the page's reads resume), then
// the snapshot bytes unchanged.
std::vector<std::uint8_t> snapshot_body(const PtySnapshot& snapshot);

}  // namespace tarnlex::pty
