#pragma once
// A shown tab's picture and the user's hands on it: one DevTools connection per shown tab that
// streams `Page.startScreencast` frames (each acknowledged on arrival, so the page never waits on
// our painting) and carries pointer, wheel, key and input-method input as trusted `Input.*`
// events. A file chooser the person's click opens in the page is answered from the desktop's
// own chooser over the host window. While a device is emulated the page is drawn shrunk by the fit scale; Chromium maps
// input through that scale itself, so the surface's own coordinates are sent unchanged.
// Stopping ends the stream and the connection.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "browser/cdp_conversation.h"
#include "core/error.h"
#include "platform/tab_surface.h"

namespace tarnlex::browser {

struct ScreencastSize {
    std::uint32_t width = 0, height = 0;  // the surface in logical pixels
    double host_scale = 1;                // the window's scale factor
    bool emulated = false;                // the viewport belongs to the emulation keeper
    double fit = 1;                       // while emulated, how much the device's frame is shrunk
};

class TabScreencast {
public:
    // Decoded bytes of one frame (JPEG).
    using FrameSink = std::function<void(std::string encoded)>;

    // Connects to the label's own page target, sizes its window to the surface unless a device
    // is emulated, and starts the stream.
    static Fallible<std::shared_ptr<TabScreencast>> start(const std::string& label, const ScreencastSize& size, FrameSink sink);
    ~TabScreencast();

    // A new surface size: the window and the stream follow; nothing is sent when it is the same.
    void resize(const ScreencastSize& size);
    // Ends the stream (waiting a moment for Chromium to confirm) and the connection.
    void stop();
    bool running() const { return running_; }
    std::uint64_t frames() const { return frames_; }

    void pointer(const platform::PointerInput& input);
    void key(const platform::KeyInput& input);
    // Committed text (an input method's, or the desktop clipboard's for a paste).
    void insert_text(const std::string& text);
    // The text being composed; empty ends the composition.
    void compose(const std::string& text, int cursor);
    // The page's selected text, handed to deliver on the connection's thread. Input that comes
    // meanwhile waits until it is read, so a cut key that follows cannot remove it first.
    void read_selection(std::function<void(std::string)> deliver);

    // The DevTools parameters the surface's input becomes (exposed for tests of the mapping).
    static nlohmann::json pointer_params(const platform::PointerInput& input);
    static nlohmann::json key_params(const platform::KeyInput& input);

private:
    TabScreencast() = default;
    void send(std::string_view method, nlohmann::json params);
    // Input in the user's order, held back while a selection is being read.
    void send_input(std::string_view method, nlohmann::json params);
    void apply_size(const ScreencastSize& size, bool first);
    // Reads the page's laid-out size once the window has taken its bounds; when it misses the
    // surface, the frame is corrected by the difference and the bounds applied again. Replies
    // come on the reading thread, so the caller never waits on the page.
    void check_fit(std::uint64_t generation, int attempts_left, std::optional<std::pair<int, int>> quiet_reading);
    void send_bounds(int window, std::uint32_t width, std::uint32_t height);
    // The page asked for files: the desktop's chooser, off the reading thread, and its choice set
    // on the input the page named.
    void choose_files(const nlohmann::json& params);
    // The page's cursor under the pointer, read after a move (one reading at a time, the newest
    // point read next) and shown on the tab's surface.
    void follow_cursor(double x, double y);
    // A still page draws no frame: one picture of it as it is now, taken on the reading thread.
    void take_still();
    // Passes a picture on unless a newer one already was: stream frames are encoded side by side
    // and may arrive after a later one (a frame from before the window took its bounds after the
    // frame at the tab's size). Taken: its capture time (a still's, when it was asked for); a
    // picture without one is always shown. Streamed pictures are counted as frames.
    void show_picture(std::optional<double> taken, const std::string& data, bool streamed);
    // A frame drawn at another size than the surface's (a check lost to the page's navigation, or
    // a window that moved on) starts a new check, a few times per size.
    void check_frame_fit(const nlohmann::json& metadata);

    std::string label_;
    std::mutex conv_mu_;  // conv_ goes while the window's thread may still send input
    std::unique_ptr<CdpConversation> conv_;
    std::thread reader_;
    FrameSink sink_;
    std::mutex mu_;
    ScreencastSize size_;
    std::optional<int> window_id_;
    std::uint32_t frame_width_ = 0, frame_height_ = 0;  // the window's frame around the page
    std::uint64_t fit_generation_ = 0;                   // a newer size drops older fit checks
    bool fit_in_flight_ = false;                         // a fit check waits for the page
    int fit_rechecks_ = 0;                               // checks started by misfit frames at this size
    double newest_picture_ = 0;                          // capture time of the newest picture shown (s since the epoch)
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<bool> stop_confirmed_{false};
    std::weak_ptr<TabScreencast> weak_self_;
    std::mutex cursor_mu_;
    bool cursor_reading_ = false;                          // under cursor_mu_
    std::optional<std::pair<double, double>> cursor_next_;  // under cursor_mu_: a point moved to meanwhile
    std::atomic<std::int64_t> person_input_at_{0};  // steady-clock ms of the person's last click or key
    std::mutex input_mu_;  // taken before conv_mu_
    int selection_reads_ = 0;
    std::vector<std::pair<std::string, nlohmann::json>> held_input_;
};

}  // namespace tarnlex::browser
