#pragma once
// What the recorder heard in a tab: read as records and as a Playwright test, cleared, and
// played back with repairs from the recorded link or text.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tarnlex::browser {

Fallible<nlohmann::json> recording_get(const std::string& label);
Fallible<nlohmann::json> recording_clear(const std::string& label);
Fallible<nlohmann::json> recording_replay(const std::string& label, std::optional<std::vector<nlohmann::json>> actions,
                                          std::optional<std::uint64_t> delay_ms);

// Records of the application's own page interface ("#__tarnlex…" selectors).
bool is_internal_selector(const nlohmann::json& record);
// The flow as a Playwright test.
std::string playwright_export(const std::vector<nlohmann::json>& records);
// Replay follows only web and file addresses (and relative ones): never javascript: or data:.
bool replayable_url(std::string_view url);

}  // namespace tarnlex::browser
