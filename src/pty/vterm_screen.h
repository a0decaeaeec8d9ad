#pragma once
// A terminal screen model over libvterm: fed raw output, it yields the screen as text, or as
// terminal output that rebuilds the screen (with scroll-back and the alternate screen).
#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tarnlex::pty_backend {

class VtermScreen {
public:
    // `scrollback_lines` 0 keeps no history.
    VtermScreen(std::uint16_t cols, std::uint16_t rows, std::size_t scrollback_lines);
    ~VtermScreen();
    VtermScreen(const VtermScreen&) = delete;
    VtermScreen& operator=(const VtermScreen&) = delete;

    void feed(const std::uint8_t* data, std::size_t size);
    void resize(std::uint16_t cols, std::uint16_t rows);
    // Back to a blank screen, default modes, no history.
    void reset();
    std::uint16_t cols() const;
    std::uint16_t rows() const;
    bool alt_screen() const;

    // Terminal output that, fed to a fresh parser of cols x rows, shows the same screen.
    // While the alternate screen is active, the primary screen beneath it is not kept.
    // Beyond `max_bytes`, only the newest scroll-back that fits is kept, under a first line that
    // says how many older lines were left out.
    std::vector<std::uint8_t> snapshot(bool include_history, std::size_t max_bytes = SIZE_MAX) const;
    // The visible rows as text: trailing blanks dropped, a newline after each row unless it
    // wrapped into the next, trailing newlines removed.
    std::string text() const;
    // One row of cells as text (tests compare screens with it); history row i counts from the oldest.
    std::string row_text(int row) const;
    std::size_t history_size() const;
    std::string history_text(std::size_t i) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The text of a screen that `data` draws in a cols x rows parser without history; 0 counts as 1.
std::string screen_text(std::uint16_t cols, std::uint16_t rows, const std::vector<std::uint8_t>& data);

}  // namespace tarnlex::pty_backend
