#include "updater/download_state.h"

#include <thread>

#include "ipc/events.h"

namespace tarnlex::updater {

std::string_view status_word(DlStatus status) {
    switch (status) {
        case DlStatus::Idle: return "idle";
        case DlStatus::Downloading: return "downloading";
        case DlStatus::Paused: return "paused";
        case DlStatus::Done: return "done";
        case DlStatus::Failed: return "failed";
    }
    return "idle";
}

nlohmann::ordered_json to_json(const DlSnapshot& s) {
    nlohmann::ordered_json out;
    out["status"] = status_word(s.status);
    out["version"] = s.version;
    out["downloaded"] = s.downloaded;
    out["total"] = s.total ? nlohmann::ordered_json(*s.total) : nlohmann::ordered_json(nullptr);
    out["speed"] = s.speed;
    out["sourceIndex"] = s.source_index;
    out["sourceLabel"] = s.source_label;
    out["url"] = s.url;
    out["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
    return out;
}

void DlWake::notify_all() {
    {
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
