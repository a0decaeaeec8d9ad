#pragma once
// GET "/pty/:id/stream": a terminal's output, live, over a WebSocket. After the hello notice
// every output block goes out as one text frame (UTF-8, a character split between blocks carried
// to the next one), lost blocks as a lagged notice, the terminal's end as a closed notice. The
// streams of a run are registered by device, so revoking a device ends its streams.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace tarnlex::pty {
class OutputSubscription;
}

namespace tarnlex::phone {

struct PhoneRequest;

// Output bytes to text as they come: each invalid sequence becomes U+FFFD, but a character whose
// bytes are split between two blocks arrives whole.
class Utf8Stream {
public:
    std::string decode(std::string_view bytes);
    // What is held back, as text (an unfinished character becomes U+FFFD); nothing is left.
    std::string flush();
    // Forgets what is held back (its continuation was lost).
    void drop() { carry_.clear(); }

private:
    std::string carry_;  // at most 3 bytes: the start of a character not yet complete
};

// One phone's stream of one terminal: the frame takes its frames one at a time.
class TerminalStream final : public http::WebSocketSource {
public:
    TerminalStream(std::uint32_t pty_id, std::shared_ptr<pty::OutputSubscription> subscription);

    void start(std::function<void()> wake) override;
    Next take() override;
    void ended(Ending why, const std::string& detail) override;
    // Ends the stream at its next frame (the device was revoked).
    void revoke();

private:
    std::uint32_t id_;
    std::shared_ptr<pty::OutputSubscription> sub_;
    Utf8Stream text_;
    bool hello_sent_ = false;
    std::optional<std::string> held_;  // output taken with a lag notice, sent right after it
    std::atomic<bool> revoked_{false};
    std::mutex wake_mutex_;
    std::function<void()> wake_;
};

// The open streams of one gateway run, by the device that opened them (none: the legacy token).
class StreamRegistry {
public:
    void add(const std::optional<std::string>& device_id, const std::shared_ptr<TerminalStream>& stream);
    // Ends every open stream of the device; how many there were.
    std::size_t revoke_device(const std::string& device_id);

private:
    std::mutex mutex_;
    std::vector<std::pair<std::optional<std::string>, std::weak_ptr<TerminalStream>>> streams_;
};

// The upgrade refusals, checked before anything else of an upgrade request.
std::optional<http::ServerReply> upgrade_refusal(const http::ServerRequest& request);

// The route's handler: the stream to hand the connection to, or the refusal.
std::expected<std::shared_ptr<http::WebSocketSource>, http::ServerReply> open_stream(const PhoneRequest& request);

}  // namespace tarnlex::phone
