#pragma once
// Network mocking: rules stored per tab and an interceptor on its own Fetch connection that
// answers every request it pauses once: continue, fail or fulfil. The browser pauses only the
// requests some rule can match, so the rest of the page loads at full speed.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "browser/mock_rules.h"
#include "core/error.h"

namespace tarnlex::browser {

// Stores the rules; once a running interceptor has been told what to pause under them, the
// answer comes (a starting one reads them itself).
Fallible<nlohmann::json> network_mock(const std::string& label, const std::vector<nlohmann::json>& rules, std::optional<bool> enabled);

}  // namespace tarnlex::browser
