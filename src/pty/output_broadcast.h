#pragma once
// A per-terminal broadcast of output blocks: every receiver gets each block sent after it
// subscribed; a receiver more than `capacity` blocks behind loses the oldest ones.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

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

    explicit OutputSubscription(std::size_t capacity) : capacity_(capacity) {}
    // Waits up to `wait` for the next block; Closed once the terminal is gone and all is taken.
    Received recv(std::chrono::milliseconds wait);

private:
    friend class OutputBroadcast;
    void push(const std::shared_ptr<const Bytes>& block);
    void close();

    std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<const Bytes>> queue_;
    std::uint64_t lost_ = 0;
    bool closed_ = false;
};

class OutputBroadcast {
public:
    explicit OutputBroadcast(std::size_t capacity) : capacity_(capacity) {}
    ~OutputBroadcast() { close(); }
    OutputBroadcast(const OutputBroadcast&) = delete;
    OutputBroadcast& operator=(const OutputBroadcast&) = delete;

    std::shared_ptr<OutputSubscription> subscribe();
    bool has_receivers();
    // Copies the block once and hands it to every live receiver.
    void send(const std::uint8_t* data, std::size_t size);
    void close();

private:
    std::size_t capacity_;
    std::mutex mu_;
    std::vector<std::weak_ptr<OutputSubscription>> receivers_;
    bool closed_ = false;
};

}  // namespace tarnlex::pty
