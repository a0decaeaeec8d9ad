#include "headless/stream_pipes.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/text.h"

namespace tarnlex::headless {

bool ItemChannel::send(StreamItem item) {
    std::unique_lock lock(mu_);
    writable_.wait(lock, [&] { return receiver_gone_ || items_.size() < capacity_; });
    if (receiver_gone_) return false;
    // The receiver only ever waits on an empty queue: waking it for every item costs more than
    // the items themselves.
    bool was_empty = items_.empty();
    items_.push_back(std::move(item));
    if (was_empty) readable_.notify_one();
    return true;
}

bool ItemChannel::send_all(std::vector<StreamItem>& items) {
    std::unique_lock lock(mu_);
    for (auto& item : items) {
        writable_.wait(lock, [&] { return receiver_gone_ || items_.size() < capacity_; });
        if (receiver_gone_) break;
        const bool was_empty = items_.empty();
        items_.push_back(std::move(item));
        if (was_empty) readable_.notify_one();
    }
    items.clear();
    return !receiver_gone_;
}

void ItemChannel::sender_done() {
    std::lock_guard lock(mu_);
    if (--senders_ <= 0) readable_.notify_all();
}

void ItemChannel::receiver_done() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    items_.clear();
    writable_.notify_all();
}

ItemChannel::Pop ItemChannel::receive(StreamItem& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || senders_ <= 0; };
    if (deadline) {
        if (!readable_.wait_until(lock, *deadline, ready)) return Pop::Timeout;
    } else {
        readable_.wait(lock, ready);
    }
    if (items_.empty()) return Pop::Closed;
    bool was_full = items_.size() >= capacity_;
    out = std::move(items_.front());
    items_.pop_front();
    if (was_full) writable_.notify_all();
    return Pop::Item;
}

std::size_t ItemChannel::size() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

void StderrTail::push(std::string line) {
    std::lock_guard lock(mu_);
    if (lines_.size() >= limits::kStderrTailLines) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::vector<std::string> StderrTail::drain() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
    lines_.clear();
    return out;
}

namespace {

// Reads fd in buffer-sized pieces and calls on_line with every complete line (line feed
// included) and with the last unterminated one, and after_piece once the lines of a piece were
// handed on; keeps at most `keep` bytes of a line while counting all of them. A line that lies
// wholly in the piece is handed on where it lies. Either callback stops the reading by answering
// false. Answers the read error's text, if reading failed.
template <class OnLine, class AfterPiece>
std::optional<std::string> read_lines(int fd, std::size_t keep, OnLine&& on_line, AfterPiece&& after_piece) {
    std::string line;
    std::uint64_t length = 0;
    char buffer[limits::kReadBufferBytes];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string(std::strerror(errno));
        if (n == 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            auto piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
            chunk.remove_prefix(piece.size());
            if (nl != std::string_view::npos && length == 0) {
                if (!on_line(piece.substr(0, std::min(piece.size(), keep)), piece.size())) return std::nullopt;
                continue;
            }
            length += piece.size();
            if (line.size() < keep) line.append(piece.substr(0, std::min(piece.size(), keep - line.size())));
            if (nl != std::string_view::npos) {
                if (!on_line(line, length)) return std::nullopt;
                line.clear();
                length = 0;
            }
        }
        if (!after_piece()) return std::nullopt;
    }
    if (length > 0) on_line(line, length);
    after_piece();
    return std::nullopt;
}

}  // namespace

void stdout_reader(int fd, ItemChannel& channel) {
    // The items of one piece go to the channel together: one lock and at most one wake-up for
    // them all, while the channel's bound still holds item by item.
    std::vector<StreamItem> items;
    // One byte past the limit is enough to know a line is oversized.
    auto error = read_lines(
        fd, limits::kMaxLineBytes + 1,
        [&](std::string_view line, std::uint64_t length) {
            if (length > limits::kMaxLineBytes) items.push_back(oversized_item(length));
            else if (auto item = stdout_item(line)) items.push_back(std::move(*item));
            return true;
        },
        [&] { return channel.send_all(items); });
    if (error) channel.send(io_error_item(*error));
    ::close(fd);
    channel.sender_done();
}

void stderr_reader(int fd, StderrTail& tail, ItemChannel& channel) {
    bool channel_open = true;
    // Lines are kept whole up to the stdout limit; a longer one is cut there.
    read_lines(
        fd, limits::kMaxLineBytes,
        [&](std::string_view bytes, std::uint64_t) {
            if (bytes.ends_with('\n')) bytes.remove_suffix(1);
            if (bytes.ends_with('\r')) bytes.remove_suffix(1);
            std::string line = core::lossy_utf8(bytes);
            if (core::trim(line).empty()) return true;
            tail.push(line);
            if (channel_open) {
                auto weight = line.size();
                channel_open = channel.send({{{"kind", "stderr"}, {"line", std::move(line)}}, weight});
            }
            return true;  // drained to the end even when nobody listens, so the child never gets EPIPE
        },
        [] { return true; });
    ::close(fd);
    channel.sender_done();
}

void batch_pump(ItemChannel& channel, std::chrono::milliseconds batch_delay, const std::function<void(Batch&&)>& on_batch) {
    Batch batch;
    std::uint64_t weight = 0;
    std::uint64_t seq = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    auto hand_on = [&] {
        if (batch.items.empty()) return;
        batch.seq = ++seq;
        on_batch(std::move(batch));
        batch = Batch{};
        weight = 0;
        deadline.reset();
    };
    for (;;) {
        StreamItem item;
        auto got = channel.receive(item, deadline);
        if (got == ItemChannel::Pop::Timeout) {
            hand_on();
            deadline.reset();
            continue;
        }
        if (got == ItemChannel::Pop::Closed) {
            hand_on();
            break;
        }
        if (!deadline) deadline = std::chrono::steady_clock::now() + batch_delay;
        weight += item.weight;
        batch.items.push_back(std::move(item.value));
        if (batch.items.size() >= limits::kBatchMaxItems || weight >= limits::kBatchMaxWeight) hand_on();
    }
    channel.receiver_done();
}

}  // namespace tarnlex::headless
