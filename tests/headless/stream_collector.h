#pragma once
// Collects what a chat child's threads report, and waits for the exit report.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "headless/stream_process.h"

namespace tarnlex::testing {

class StreamCollector {
public:
    headless::StreamCallback callback() {
        return [this](headless::StreamMessage&& m) {
            std::lock_guard lock(mu_);
            if (auto* b = std::get_if<headless::Batch>(&m)) {
                if (exit_) batch_after_exit_ = true;
                batches_.push_back(std::move(*b));
            } else {
                exit_ = std::get<headless::ExitReport>(std::move(m));
            }
            cv_.notify_all();
        };
    }
    // The exit report; the test fails after a minute rather than hang.
    headless::ExitReport wait_exit() {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, std::chrono::minutes(1), [&] { return exit_.has_value(); })) return {};
        return *exit_;
    }
    // Waits until at least n items arrived (or a minute passed).
    void wait_items(std::size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::minutes(1), [&] {
            std::size_t count = 0;
            for (const auto& b : batches_) count += b.items.size();
            return count >= n || exit_.has_value();
        });
    }
    std::vector<headless::Batch> batches() {
        std::lock_guard lock(mu_);
        return batches_;
    }
    std::vector<nlohmann::json> items() {
        std::vector<nlohmann::json> out;
        for (auto& b : batches())
            for (auto& i : b.items) out.push_back(i);
        return out;
    }
    bool batch_after_exit() {
        std::lock_guard lock(mu_);
        return batch_after_exit_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<headless::Batch> batches_;
    std::optional<headless::ExitReport> exit_;
    bool batch_after_exit_ = false;
};

}  // namespace tarnlex::testing
