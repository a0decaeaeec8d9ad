#pragma once
// Network mocking: rules stored per tab and an interceptor on its own Fetch connection that
// answers every paused request once: continue, fail or fulfil.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tarnlex::browser {

Fallible<nlohmann::json> network_mock(const std::string& label, const std::vector<nlohmann::json>& rules, std::optional<bool> enabled);

// Whether a rule's urlPattern matches a URL ("*" pieces in order, neither end anchored).
bool mock_rule_matches(const nlohmann::json& rule, std::string_view url);
// The Fetch request (method and params) answering a paused request under the first matching
// rule; Fetch.continueRequest when none matches or mocking is off.
std::pair<std::string, nlohmann::json> mock_answer(const std::vector<nlohmann::json>& rules, bool enabled, const std::string& request_id,
                                                   std::string_view url);
// Why a rule cannot be sent to the browser (a status outside 100-599, a header with a line
// break); none when it can.
std::optional<std::string> mock_rule_problem(const nlohmann::json& rule);

}  // namespace tarnlex::browser
