#pragma once
// A per-terminal broadcast of output blocks: every receiver gets each block sent after it
// subscribed; a receiver more than `capacity` blocks (or `max_bytes`) behind loses the oldest ones. Output lost
// upstream, before it reached the broadcast, is announced the same way on the next block.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "pty/limits.h"

namespace tarnlex::pty {

using Bytes = std::vector<std::uint8_t>;

class OutputSubscription {
public:
    enum class Status { Block, Timeout, Closed };
    struct Received {
        Status status = Status::Timeout;
        std::shared_ptr<const Bytes> block;  // set for Block
        std::uint64_t lost_before = 0;       // blocks this receiver lost just before this one
    };

    OutputSubscription(std::size_t capacity, std::size_t max_bytes) : capacity_(capacity), max_bytes_(max_bytes) {}
    // Waits up to `wait` for the next block; Closed once the terminal is gone and all is taken.
    Received recv(std::chrono::milliseconds wait);
    // Called after every block and after the close, on the sender's thread, so a reader on an
    // event loop takes with recv(0ms) instead of holding a thread in recv. Called once at once
    // when something is already waiting.
    void set_wake(std::function<void()> wake);

private:
    friend class OutputBroadcast;
    void push(const std::shared_ptr<const Bytes>& block);
    void mark_lost(std::uint64_t blocks);
    void close();

    struct Queued {
        std::shared_ptr<const Bytes> block;
        std::uint64_t lost_before = 0;
    };
    std::size_t capacity_, max_bytes_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Queued> queue_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t lost_next_ = 0;  // lost after everything queued: belongs to the next block
    bool closed_ = false;
    std::shared_ptr<const std::function<void()>> wake_;
};

class OutputBroadcast {
public:
    explicit OutputBroadcast(std::size_t capacity, std::size_t max_bytes = limits::kBroadcastBytes)
        : capacity_(capacity), max_bytes_(max_bytes) {}
    ~OutputBroadcast() { close(); }
    OutputBroadcast(const OutputBroadcast&) = delete;
    OutputBroadcast& operator=(const OutputBroadcast&) = delete;

    std::shared_ptr<OutputSubscription> subscribe();
    bool has_receivers();
    // Copies the block once and hands it to every live receiver.
    void send(const std::uint8_t* data, std::size_t size);
    // Output that never reached us (the source skipped it): every live receiver's next block
    // reports `blocks` more lost before it, after what it already holds.
    void mark_lost(std::uint64_t blocks);
    void close();

private:
    std::vector<std::shared_ptr<OutputSubscription>> live_receivers();

    std::size_t capacity_, max_bytes_;
    std::mutex mu_;
    std::vector<std::weak_ptr<OutputSubscription>> receivers_;
    bool closed_ = false;
};

}  // namespace tarnlex::pty
