#pragma once
// What reads a chat child's pipes: the bounded item channel, the two readers and the batch pump.
// Each runs on a thread of its own; the channel is the only thing they share.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless/limits.h"
#include "headless/wire.h"

namespace tarnlex::headless {

// A first-in-first-out queue of items with a fixed capacity. Senders wait while it is full;
// it closes for the receiver once every sender is done, and for senders once the receiver is.
class ItemChannel {
public:
    explicit ItemChannel(std::size_t capacity, int senders) : capacity_(capacity), senders_(senders) {}

    // False when the receiver has gone (the item is dropped).
    bool send(StreamItem item);
    // Sends the items in order, each waiting for room as send does; empties items. False when the
    // receiver has gone (the rest are dropped).
    bool send_all(std::vector<StreamItem>& items);
    void sender_done();
    void receiver_done();

    enum class Pop { Item, Timeout, Closed };
    // Waits for an item until the deadline (none: no deadline).
    Pop receive(StreamItem& out, std::optional<std::chrono::steady_clock::time_point> deadline);

    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::condition_variable readable_, writable_;
    std::deque<StreamItem> items_;
    std::size_t capacity_;
    int senders_;
    bool receiver_gone_ = false;
};

// The last standard-error lines, oldest first.
class StderrTail {
public:
    void push(std::string line);
    std::vector<std::string> drain();

private:
    std::mutex mu_;
    std::deque<std::string> lines_;
};

// Reads the child's stdout to its end: one item per line, the oversized ones by length only.
// A line longer than the limit is not kept past the limit; the rest of it up to its line feed is
// only counted. Closes fd.
void stdout_reader(int fd, ItemChannel& channel);

// Reads the child's stderr to its end, decoding leniently, so the child never writes into a
// closed pipe: every non-blank line goes to the tail and the channel. Closes fd.
void stderr_reader(int fd, StderrTail& tail, ItemChannel& channel);

struct Batch {
    std::uint64_t seq = 0;
    std::vector<nlohmann::json> items;
};

// Groups the channel's items into batches (at the count or weight limit, or batch_delay after
// a batch's first item) and hands each to on_batch, in order, on the calling thread; returns
// when the channel has closed and the last batch was handed on.
void batch_pump(ItemChannel& channel, std::chrono::milliseconds batch_delay,
                const std::function<void(Batch&&)>& on_batch);

}  // namespace tarnlex::headless
