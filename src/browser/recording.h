#pragma once
// What the recorder heard in a tab: read as records and as a Playwright test, cleared, and
// played back with repairs from the recorded link or text.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::browser {

// The answers' keys are in byte order, as they have always been sent.
// What the recorder heard, each action as the recorder script wrote it, and the flow as a test.
struct Recording {
    std::vector<core::ForeignJson> actions;
    std::string label;
    std::string playwright;
};
constexpr auto fields_of(const Recording*) {
    using R = Recording;
    return std::tuple{core::field("actions", &R::actions), core::field("label", &R::label), core::field("playwright", &R::playwright)};
}
struct RecordingCleared {
    bool cleared = true;
    std::string label;
};
constexpr auto fields_of(const RecordingCleared*) {
    return std::tuple{core::field("cleared", &RecordingCleared::cleared), core::field("label", &RecordingCleared::label)};
}
// A click whose selector failed, done by the recorded link or by the element's text instead.
struct ReplayRecovery {
    enum class Via { Href, Text };
    std::optional<std::string> href;
    std::size_t step = 0;
    std::optional<std::string> text;
    Via via = Via::Href;
};
constexpr std::array<std::string_view, 2> words_of(const ReplayRecovery::Via*) { return {"href", "text"}; }
constexpr auto fields_of(const ReplayRecovery*) {
    using R = ReplayRecovery;
    return std::tuple{core::field("href", &R::href).absent_omitted(), core::field("step", &R::step),
                      core::field("text", &R::text).absent_omitted(), core::field("via", &R::via)};
}
struct ReplayFailure {
    std::string error;
    std::string selector;
    std::size_t step = 0;
    std::string type;
};
constexpr auto fields_of(const ReplayFailure*) {
    using R = ReplayFailure;
    return std::tuple{core::field("error", &R::error), core::field("selector", &R::selector), core::field("step", &R::step),
                      core::field("type", &R::type)};
}
struct Replay {
    std::size_t done = 0;
    std::vector<ReplayFailure> errors;
    std::string label;
    bool ok = true;
    std::vector<ReplayRecovery> recovered;
    std::size_t total = 0;
};
constexpr auto fields_of(const Replay*) {
    using R = Replay;
    return std::tuple{core::field("done", &R::done), core::field("errors", &R::errors), core::field("label", &R::label),
                      core::field("ok", &R::ok),     core::field("recovered", &R::recovered), core::field("total", &R::total)};
}

nlohmann::ordered_json to_json(const Recording& recording);
nlohmann::ordered_json to_json(const RecordingCleared& cleared);
nlohmann::ordered_json to_json(const Replay& replay);

Fallible<Recording> recording_get(const std::string& label);
Fallible<RecordingCleared> recording_clear(const std::string& label);
Fallible<Replay> recording_replay(const std::string& label, std::optional<std::vector<nlohmann::json>> actions,
                                  std::optional<std::uint64_t> delay_ms);

// Records of the application's own page interface ("#__tarnlex…" selectors).
bool is_internal_selector(const nlohmann::json& record);
// The flow as a Playwright test.
std::string playwright_export(const std::vector<nlohmann::json>& records);
// Replay follows only web and file addresses (and relative ones): never javascript: or data:.
bool replayable_url(std::string_view url);

}  // namespace tarnlex::browser
