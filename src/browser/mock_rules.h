#pragma once
// Mock rules as stored for a tab, each URL pattern split into its pieces once, so a paused
// request is decided without reparsing the list. Also what the browser is told to pause.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnlex::browser {

class MockRuleSet {
public:
    MockRuleSet() = default;
    explicit MockRuleSet(std::vector<nlohmann::json> rules);

    const std::vector<nlohmann::json>& rules() const { return rules_; }
    // The first rule whose urlPattern matches the URL ("*" pieces in order, neither end
    // anchored, case-sensitive); none when no rule matches.
    const nlohmann::json* first_match(std::string_view url) const;
    // Fetch request patterns under which the browser pauses every request some rule can match
    // (and possibly more, which are continued); empty when no rule can match anything.
    nlohmann::json request_patterns() const;

private:
    struct Pattern {
        bool usable = false;              // urlPattern is a string
        std::vector<std::string> pieces;  // none: matches every URL
    };
    std::vector<nlohmann::json> rules_;
    std::vector<Pattern> patterns_;
};

// The Fetch request (method and params) answering a paused request under the first matching
// rule; Fetch.continueRequest when none matches or mocking is off.
std::pair<std::string, nlohmann::json> mock_answer(const MockRuleSet& rules, bool enabled, const std::string& request_id,
                                                   std::string_view url);
// Why a rule cannot be sent to the browser (a status outside 100-599, a header with a line
// break); none when it can.
std::optional<std::string> mock_rule_problem(const nlohmann::json& rule);

}  // namespace tarnlex::browser
