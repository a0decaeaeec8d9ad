/*
 * Turns the download snapshot into JSON for the progress event and implements the wake-up that
 * ends the worker's waits. DlWake pairs a counter with a condition variable, so a waiter that
 * noted the count earlier still notices a notification sent before it began to wait.
 */
#include "updater/download_state.h"

#include <thread>

#include "core/record_type_of.h"
#include "ipc/events.h"

namespace tarnlex::updater {

constexpr auto fields_of(const DlSnapshot*) {
    using S = DlSnapshot;
    return std::tuple{core::field("status", &S::status),           core::field("version", &S::version),
                      core::field("downloaded", &S::downloaded),   core::field("total", &S::total),
                      core::field("speed", &S::speed),             core::field("sourceIndex", &S::source_index),
                      core::field("sourceLabel", &S::source_label), core::field("url", &S::url),
                      core::field("error", &S::error)};
}
core::RecordType record_type(const DlSnapshot*) { return core::record_type_of<DlSnapshot>("DlSnapshot"); }
nlohmann::ordered_json to_json(const DlSnapshot& s) { return core::record_json(s); }

void DlWake::notify_all() {
    {
        // The count changes under the lock, so a waiter cannot miss it between testing the count
        // and falling asleep.
        std::lock_guard lock(mu_);
        ++count_;
    }
    cv_.notify_all();
    transfer_.wake();
}

std::uint64_t DlWake::seen() const {
    std::lock_guard lock(mu_);
    return count_;
}

void DlWake::wait_for(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // With seen at 3, a notification that already made the count 4 ends this wait at once;
    // otherwise it lasts until the next one or the limit.
    cv_.wait_for(lock, limit, [&] { return count_ != seen; });
}

DlClock DlClock::real() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](DlWake& wake, std::uint64_t seen, std::chrono::milliseconds limit) { wake.wait_for(seen, limit); }};
}

DlSnapshot UpdaterDownloadState::snapshot() {
    std::lock_guard lock(mu);
    return record.snapshot;
}

void emit_progress(const DlSnapshot& snapshot) { ipc::emit(std::string(kProgressEvent), to_json(snapshot)); }

}  // namespace tarnlex::updater
