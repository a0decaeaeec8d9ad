/*
 * Parses session reports into one picture and holds the latest under a mutex for readers on other
 * threads. ingest builds the new picture completely before it takes the lock, so readers see
 * either the old one or the new one and not a mixture. Readers receive copies, which stay valid
 * after the next report replaces the original.
 */
#include "mcp_host/runtime_snapshot.h"

#include "core/json_utils.h"

namespace tarnlex::mcp_host {

namespace {

using nlohmann::json;

// A missing key or a value of another type reads as false, so one odd field does not discard its
// session.
bool flag(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A non-negative JSON integer (a fraction, a negative number or a text is none).
std::optional<std::uint64_t> count(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // The JSON library keeps parsed non-negative integers as unsigned, but values built from
    // signed C++ integers as signed. Both forms are accepted, hence the second test.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

json list_or_empty(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : json::array();
}

}  // namespace

void RuntimeSnapshotStore::ingest(const json& payload) {
    // Text is parsed first; the object test below then covers both forms of payload.
    const json parsed = payload.is_string() ? core::parse_json(payload.get<std::string>()) : payload;
    if (!parsed.is_object()) return;
    auto list = parsed.find("sessions");
    if (list == parsed.end() || !list->is_array()) return;
    UiRuntimeSnapshot picture;
    for (const auto& element : *list) {
        // An element that is no object or has no text id is skipped, and the rest of the report
        // still counts.
        if (!element.is_object()) continue;
        auto id = text(element, "sessionId");
        if (!id) continue;
        SessionRuntime runtime;
        runtime.responding = flag(element, "responding");
        runtime.alive = flag(element, "alive");
        runtime.queued = count(element, "queued").value_or(0);
        runtime.paused = flag(element, "paused");
        runtime.ever_completed = flag(element, "everCompleted");
        runtime.stop_reason = text(element, "stopReason");
        runtime.stop_detail = text(element, "stopDetail");
        runtime.idle_sec = count(element, "idleSec");
        if (auto percent = element.find("contextPercent"); percent != element.end() && percent->is_number())
            runtime.context_percent = percent->get<double>();
        // If an id occurs twice in one report, the later entry wins.
        picture.sessions.insert_or_assign(std::move(*id), std::move(runtime));
    }
    picture.watchers = list_or_empty(parsed, "watchers");
    picture.watcher_events = list_or_empty(parsed, "watcherEvents");
    // The steady clock is unaffected by changes to the system time, so the age computed in copy
    // cannot jump or turn negative.
    picture.received_at = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    picture_ = std::move(picture);
}

std::optional<std::pair<UiRuntimeSnapshot, std::chrono::steady_clock::duration>> RuntimeSnapshotStore::copy() const {
    std::lock_guard lock(mutex_);
    if (!picture_) return std::nullopt;
    // The copy and its age are taken under the same lock and so belong to the same report.
    return std::make_pair(*picture_, std::chrono::steady_clock::now() - picture_->received_at);
}

SessionLookup RuntimeSnapshotStore::lookup(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    // The empty result carries the default state, no_picture_yet, which differs from a session
    // absent from an existing picture.
    if (!picture_) return {};
    auto it = picture_->sessions.find(session_id);
    if (it == picture_->sessions.end()) return {PictureOf::not_in_picture, {}};
    return {PictureOf::present, it->second};
}

void RuntimeSnapshotStore::reset() {
    std::lock_guard lock(mutex_);
    picture_.reset();
}

RuntimeSnapshotStore& ui_runtime_store() {
    // Created on first use; the language guarantees that concurrent first calls construct it only
    // once.
    static RuntimeSnapshotStore store;
    return store;
}

ipc::Subscription listen_for_runtime_reports() {
    return ipc::subscribe([](const ipc::Event& event) {
        if (event.name == kRuntimeReportEvent) ui_runtime_store().ingest(event.payload);
    }, ipc::Reach::core);
}

}  // namespace tarnlex::mcp_host
