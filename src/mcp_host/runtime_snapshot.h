#pragma once
// The front-end's picture of its running agent sessions, which only the page knows (tab open,
// replying, queued prompts, why it stopped, who watches whom). The page pushes the whole picture
// as the event `workspace:session-runtime-report`; the store keeps only the latest one, and
// tells "no picture yet" apart from "not in the picture".
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ipc/events.h"

namespace tarnlex::mcp_host {

inline constexpr std::string_view kRuntimeReportEvent = "workspace:session-runtime-report";

struct SessionRuntime {
    bool responding = false;
    bool alive = false;
    std::uint64_t queued = 0;
    bool paused = false;
    bool ever_completed = false;
    std::optional<std::string> stop_reason;
    std::optional<std::string> stop_detail;
    std::optional<std::uint64_t> idle_sec;
    std::optional<double> context_percent;
};

struct UiRuntimeSnapshot {
    std::map<std::string, SessionRuntime> sessions;
    nlohmann::json watchers = nlohmann::json::array();
    nlohmann::json watcher_events = nlohmann::json::array();
    std::chrono::steady_clock::time_point received_at;
};

// What a reader learns of one session.
enum class PictureOf { no_picture_yet, not_in_picture, present };
struct SessionLookup {
    PictureOf state = PictureOf::no_picture_yet;
    SessionRuntime runtime;  // when present
};

class RuntimeSnapshotStore {
public:
    // One report's payload (the object, or its JSON text); a payload without a `sessions` list
    // is ignored and the picture stays as it was.
    void ingest(const nlohmann::json& payload);
    // The latest picture and its age; none before the first report.
    std::optional<std::pair<UiRuntimeSnapshot, std::chrono::steady_clock::duration>> copy() const;
    SessionLookup lookup(const std::string& session_id) const;
    // Back to no picture, as at start (a test's fresh start).
    void reset();

private:
    mutable std::mutex mutex_;
    std::optional<UiRuntimeSnapshot> picture_;
};

// The process-wide store the tools read.
RuntimeSnapshotStore& ui_runtime_store();

// Feeds the process-wide store from every `workspace:session-runtime-report`, for the life of
// the returned subscription.
[[nodiscard]] ipc::Subscription listen_for_runtime_reports();

}  // namespace tarnlex::mcp_host
