#pragma once
// The "data:" payloads of a server-sent event stream, read as the network delivers its bytes.
// Lines are split on the '\n' byte before decoding, so a character cut between two reads is whole
// again by the time its line is read; each line is then decoded as UTF-8 (invalid sequences
// replaced) and trimmed. Other lines ("event:", comments, blank lines) are skipped, and a last
// line without '\n' waits for more (it is dropped when the stream ends there). A line longer
// than its bound stops the feed for good.
#include <optional>
#include <string>
#include <string_view>

#include "proxies/limits.h"

namespace tarnlex::proxies {

class SseDataLines {
public:
    explicit SseDataLines(std::size_t max_line = limits::kSseLineBytes) : max_line_(max_line) {}

    // Calls on_payload(std::string_view) with the payload of every data line the bytes complete,
    // in order, while it returns true. False when on_payload stopped it or a line passed the
    // bound (overlong() tells); the rest is dropped.
    template <class OnPayload>
    bool feed(std::string_view bytes, OnPayload&& on_payload) {
        if (overlong_) return false;
        while (!bytes.empty()) {
            const auto newline = bytes.find('\n');
            if (newline == std::string_view::npos ? partial_.size() + bytes.size() > max_line_ : partial_.size() + newline > max_line_) {
                overlong_ = true;
                partial_ = std::string();
                return false;
            }
            if (newline == std::string_view::npos) {
                partial_.append(bytes);
                return true;
            }
            std::optional<std::string_view> payload;
            std::string whole;
            if (partial_.empty()) {
                payload = data_payload(bytes.substr(0, newline));
            } else {
                partial_.append(bytes.substr(0, newline));
                whole = std::move(partial_);
                partial_.clear();
                payload = data_payload(whole);
            }
            bytes.remove_prefix(newline + 1);
            if (payload && !on_payload(*payload)) return false;
        }
        return true;
    }

    // A line passed the bound: the stream cannot be read on.
    bool overlong() const { return overlong_; }

private:
    // The trimmed text after "data:", none for any other line; valid until the next call.
    std::optional<std::string_view> data_payload(std::string_view raw);

    std::size_t max_line_;
    bool overlong_ = false;
    std::string partial_;  // bytes of a line not yet complete
    std::string decoded_, line_storage_, payload_storage_;
};

}  // namespace tarnlex::proxies
