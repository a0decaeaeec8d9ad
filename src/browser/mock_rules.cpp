/*
 * Decides how a paused request is answered under a list of JSON mock rules. Rules are checked by
 * mock_rule_problem before a set is built from them; the set then splits each URL pattern into
 * literal pieces once. The same pieces serve two purposes: request_patterns tells the browser what
 * to pause, and first_match picks the rule for a paused URL. Both must agree that whatever a rule
 * matches is also paused. mock_answer turns the chosen rule into one Fetch command.
 */
#include "browser/mock_rules.h"

#include <algorithm>
#include <fmt/format.h>
#include <span>

#include "browser/cdp_channel.h"
#include "core/strict_base64.h"
#include "core/text.h"

namespace tarnlex::browser {
namespace {

std::string rule_text(const nlohmann::json& rule, const char* key, std::string fallback) {
    auto* v = json_at(rule, std::string("/") + key);
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

std::uint64_t rule_status(const nlohmann::json& rule) { return unsigned_value(json_at(rule, "/status")).value_or(200); }

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// One entry is added per rule, even for a rule without a string urlPattern, because first_match
// uses the same index for patterns_ and rules_. Such an entry stays unusable and never matches.
MockRuleSet::MockRuleSet(std::vector<nlohmann::json> rules) : rules_(std::move(rules)) {
    patterns_.reserve(rules_.size());
    for (const auto& rule : rules_) {
        Pattern p;
        auto* text = json_at(rule, "/urlPattern");
        if (text && text->is_string()) {
            p.usable = true;
            auto pattern = core::trim(text->get<std::string>());
            // An empty pattern and "*" have no pieces; a pattern without "*" is one piece.
            for (std::size_t start = 0; start <= pattern.size();) {
                auto star = std::min(pattern.find('*', start), pattern.size());
                if (star > start) p.pieces.push_back(pattern.substr(start, star - start));
                start = star + 1;
            }
        }
        patterns_.push_back(std::move(p));
    }
}

// Rules are tried in stored order and the first match wins, so a broad rule hides those after it.
// The pointer refers into this set and is valid only while the set lives.
const nlohmann::json* MockRuleSet::first_match(std::string_view url) const {
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const auto& p = patterns_[i];
        if (!p.usable) continue;
        std::size_t at = 0;
        bool found_all = true;
        for (const auto& piece : p.pieces) {
            auto found = url.find(piece, at);
            if (found == std::string_view::npos) {
                found_all = false;
                break;
            }
            // The next search begins behind this piece, so pieces must appear in order without
            // overlap. In "/api/users.json", "/api/" ends at 5 and ".json" is found at 10. Text
            // before, between and after them is ignored, and no pieces match any URL.
            at = found + piece.size();
        }
        if (found_all) return &rules_[i];
    }
    return nullptr;
}

nlohmann::json MockRuleSet::request_patterns() const {
    // The browser's patterns are anchored globs in which "?" and "\" are special: each piece
    // becomes "*piece*", with those two characters widened to "*". A wider pattern only pauses
    // requests that the rules then continue; a narrower one would let a mocked request through.
    std::vector<std::string> globs;
    for (const auto& p : patterns_) {
        if (!p.usable) continue;
        std::string glob = "*";
        for (const auto& piece : p.pieces) {
            for (char c : piece)
                if (c != '?' && c != '\\') glob += c;
                else if (glob.back() != '*') glob += '*';
            if (glob.back() != '*') glob += '*';
        }
        // One such glob covers every request, so the others add nothing.
        if (glob == "*") return nlohmann::json::array({{{"urlPattern", "*"}}});
        if (std::find(globs.begin(), globs.end(), glob) == globs.end()) globs.push_back(std::move(glob));
    }
    auto out = nlohmann::json::array();
    for (auto& g : globs) out.push_back({{"urlPattern", std::move(g)}});
    return out;
}

std::optional<std::string> mock_rule_problem(const nlohmann::json& rule) {
    if (auto status = unsigned_value(json_at(rule, "/status")); status && (*status < 100 || *status > 599))
        return fmt::format("status {} 不在 100–599 之间", *status);
    if (has_line_break(rule_text(rule, "contentType", ""))) return std::string("contentType 含换行");
    // Values that are not strings pass here because mock_answer leaves them out of the response.
    if (auto* h = json_at(rule, "/headers"); h && h->is_object())
        for (const auto& [name, value] : h->items())
            if (value.is_string() && (has_line_break(name) || has_line_break(value.get<std::string>()) || name.empty()))
                return fmt::format("header {} 的名字或值无效（空名或含换行）", nlohmann::json(name).dump());
    return std::nullopt;
}

std::pair<std::string, nlohmann::json> mock_answer(const MockRuleSet& rules, bool enabled, const std::string& request_id,
                                                   std::string_view url) {
    // With mocking off or no match the request continues, so one already paused when the rules
    // change still gets an answer.
    const nlohmann::json* rule = enabled ? rules.first_match(url) : nullptr;
    auto action = rule ? rule_text(*rule, "action", "continue") : std::string("continue");
    if (action == "block") return {"Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "BlockedByClient"}}};
    // An unknown action also continues the request. Beyond this line a rule is certain to exist,
    // since "fulfill" can only come from one.
    if (action != "fulfill") return {"Fetch.continueRequest", {{"requestId", request_id}}};
    auto headers = nlohmann::json::array({{{"name", "Content-Type"}, {"value", rule_text(*rule, "contentType", "application/json; charset=utf-8")}},
                                          {{"name", "Access-Control-Allow-Origin"}, {"value", "*"}}});
    if (auto* h = json_at(*rule, "/headers"); h && h->is_object())
        for (const auto& [name, value] : h->items())  // nlohmann::json keeps members in ascending order
            if (value.is_string()) headers.push_back({{"name", name}, {"value", value}});
    auto body = rule_text(*rule, "body", "");
    // The protocol takes the body as base64: "hi" is sent as "aGk=".
    return {"Fetch.fulfillRequest",
            {{"requestId", request_id},
             {"responseCode", rule_status(*rule)},
             {"responseHeaders", headers},
             {"body", core::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))}}};
}

}  // namespace tarnlex::browser
