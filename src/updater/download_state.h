#pragma once
// The one download record of the process: its progress snapshot (the payload of
// "updater://download-progress"), the current worker's generation, control flag, wake-up and
// task, and the operation lock that start, resume and cancel hold for their whole run.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http/client.h"

namespace tarnlex::updater {

enum class DlStatus { Idle, Downloading, Paused, Done, Failed };
constexpr std::array<std::string_view, 5> words_of(const DlStatus*) {
    return {"idle", "downloading", "paused", "done", "failed"};
}

struct DlSnapshot {
    DlStatus status = DlStatus::Idle;
    std::string version;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    std::uint64_t speed = 0;
    std::size_t source_index = 0;
    std::string source_label;
    std::string url;
    std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const DlSnapshot& snapshot);

// The worker's control flag.
enum DlControl : std::uint8_t { kRun = 0, kPause = 1, kCancel = 2, kSuperseded = 3 };
using ControlFlag = std::shared_ptr<std::atomic<std::uint8_t>>;

// Wakes every waiter at once: the worker's retry wait and its transfer's network wait.
class DlWake {
public:
    void notify_all();
    // A count of notifications so far; wait_for ends early once it moves past `seen`.
    std::uint64_t seen() const;
    void wait_for(std::uint64_t seen, std::chrono::milliseconds limit);
    http::Waker& transfer() { return transfer_; }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t count_ = 0;
    http::Waker transfer_;
};

struct DlRecord {
    DlSnapshot snapshot;
    std::string signature;
    std::optional<std::filesystem::path> part_path;
    std::uint64_t generation = 0;
    ControlFlag control;
    std::shared_ptr<DlWake> wake;
    std::shared_future<void> task;  // not valid when there is none
};

// The worker's clock: the time for its progress rate, and its wait before an in-place resume.
struct DlClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(DlWake&, std::uint64_t seen, std::chrono::milliseconds)> wait;
    static DlClock real();
};

// Made only through std::make_shared: the worker keeps it alive through shared_from_this().
class UpdaterDownloadState : public std::enable_shared_from_this<UpdaterDownloadState> {
public:
    UpdaterDownloadState() = default;
    explicit UpdaterDownloadState(DlClock clock) : clock(std::move(clock)) {}

    // Held only for a few field assignments, never across a wait or I/O.
    std::mutex mu;
    DlRecord record;
    // Start, resume and cancel, one at a time.
    std::mutex op_lock;
    DlClock clock = DlClock::real();

    DlSnapshot snapshot();
};

// Sends the snapshot to every window. Callers send under the state's lock: the dialog keeps the
// last snapshot it receives, so the order of sending must be the order of the changes.
void emit_progress(const DlSnapshot& snapshot);

inline constexpr std::string_view kProgressEvent = "updater://download-progress";

}  // namespace tarnlex::updater
