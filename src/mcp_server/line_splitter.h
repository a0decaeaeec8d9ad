#pragma once
// Cuts the stdio transport's input into lines: the stdio server and the application's side of a
// handed-over stdio share it, so both refuse the same lines the same way.
#include <string>
#include <string_view>

#include "core/text.h"
#include "mcp_server/limits.h"

namespace tarnlex::mcp_server {

// A line past the limit is not kept: its bytes are dropped as they come, and its end reported as
// one too large.
class LineSplitter {
public:
    template <class OnLine, class OnTooLarge>
    void feed(std::string_view bytes, OnLine&& on_line, OnTooLarge&& on_too_large) {
        while (!bytes.empty()) {
            const auto end = bytes.find('\n');
            const auto piece = bytes.substr(0, end);
            if (!too_large_ && pending_.size() + piece.size() > limits::kMaxLineBytes) {
                too_large_ = true;
                std::string().swap(pending_);
            }
            if (!too_large_) pending_.append(piece);
            if (end == std::string_view::npos) return;
            finish(on_line, on_too_large);
            bytes.remove_prefix(end + 1);
        }
    }
    // The input ended: its last line needs no newline.
    template <class OnLine, class OnTooLarge>
    void finish(OnLine&& on_line, OnTooLarge&& on_too_large) {
        if (too_large_) on_too_large();
        else if (!core::is_blank(pending_)) on_line(std::move(pending_));
        too_large_ = false;
        pending_.clear();
    }

    // Drops the line being read as one too large (another splitter was dropping it).
    void drop_line() {
        too_large_ = true;
        std::string().swap(pending_);
    }
    // The unfinished line read so far, and whether it is being dropped as too large.
    const std::string& pending() const { return pending_; }
    bool too_large() const { return too_large_; }

private:
    std::string pending_;
    bool too_large_ = false;
};

}  // namespace tarnlex::mcp_server
