#include "browser/mock.h"

#include <fmt/format.h>
#include <thread>

#include "browser/cdp_channel.h"
#include "browser/cdp_conversation.h"
#include "browser/labels.h"
#include "browser/limits.h"
#include "browser/page.h"
#include "browser/tab_state.h"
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

void mark_stopped(const std::string& label) {
    with_cdp_state(label, [](TabCdpState& s) { s.mock_running = false; });
}

// Pauses every request of the tab's page and answers each under the rules of that moment.
void intercept(std::string label) {
    std::unique_ptr<CdpConversation> conv;
    for (int attempt = 0; attempt < limits::kSessionTargetAttempts && !conv; ++attempt) {
        if (auto address = cdp_connect(label)) {
            if (auto opened = CdpConversation::open(*address, Clock::now() + limits::kCdpRequestLimit)) conv = std::move(*opened);
        }
        if (!conv) std::this_thread::sleep_for(limits::kSessionTargetPause);
    }
    if (!conv) return mark_stopped(label);
    auto* c = conv.get();
    c->on_event([label, c](const std::string& method, const nlohmann::json& params) {
        if (method != "Fetch.requestPaused") return;
        auto* id = json_at(params, "/requestId");
        auto* url = json_at(params, "/request/url");
        std::string request_id = id && id->is_string() ? id->get<std::string>() : std::string();
        std::vector<nlohmann::json> rules;
        bool enabled = false;
        if (auto state = find_cdp_state(label)) {
            rules = state->mock_rules;
            enabled = state->mock_enabled;
        }
        auto [answer, answer_params] = mock_answer(rules, enabled, request_id, url && url->is_string() ? url->get<std::string>() : "");
        // A refused answer would leave the page waiting: the request fails instead.
        c->post(answer, answer_params, [c, request_id](const nlohmann::json& reply) {
            if (reply.contains("error"))
                c->post("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}}, nullptr);
        });
    });
    if (!conv->send("Fetch.enable", {{"patterns", nlohmann::json::array({{{"urlPattern", "*"}}})}})) return mark_stopped(label);
    conv->run(nullptr);
    mark_stopped(label);
}

}  // namespace

bool mock_rule_matches(const nlohmann::json& rule, std::string_view url) {
    auto* p = json_at(rule, "/urlPattern");
    if (!p || !p->is_string()) return false;
    auto pattern = core::trim(p->get<std::string>());
    if (pattern.empty() || pattern == "*") return true;
    if (pattern.find('*') == std::string_view::npos) return url.find(pattern) != std::string_view::npos;
    std::size_t at = 0;
    for (std::size_t start = 0; start <= pattern.size();) {
        auto star = pattern.find('*', start);
        auto piece = pattern.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start);
        if (!piece.empty()) {
            auto found = url.find(piece, at);
            if (found == std::string_view::npos) return false;
            at = found + piece.size();
        }
        if (star == std::string_view::npos) break;
        start = star + 1;
    }
    return true;
}

std::optional<std::string> mock_rule_problem(const nlohmann::json& rule) {
    if (auto status = unsigned_value(json_at(rule, "/status")); status && (*status < 100 || *status > 599))
        return fmt::format("status {} 不在 100–599 之间", *status);
    if (has_line_break(rule_text(rule, "contentType", ""))) return std::string("contentType 含换行");
    if (auto* h = json_at(rule, "/headers"); h && h->is_object())
        for (const auto& [name, value] : h->items())
            if (value.is_string() && (has_line_break(name) || has_line_break(value.get<std::string>()) || name.empty()))
                return fmt::format("header {} 的名字或值无效（空名或含换行）", nlohmann::json(name).dump());
    return std::nullopt;
}

std::pair<std::string, nlohmann::json> mock_answer(const std::vector<nlohmann::json>& rules, bool enabled, const std::string& request_id,
                                                   std::string_view url) {
    const nlohmann::json* rule = nullptr;
    if (enabled)
        for (const auto& r : rules)
            if (mock_rule_matches(r, url)) {
                rule = &r;
                break;
            }
    auto action = rule ? rule_text(*rule, "action", "continue") : std::string("continue");
    if (action == "block") return {"Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "BlockedByClient"}}};
    if (action != "fulfill") return {"Fetch.continueRequest", {{"requestId", request_id}}};
    auto headers = nlohmann::json::array({{{"name", "Content-Type"}, {"value", rule_text(*rule, "contentType", "application/json; charset=utf-8")}},
                                          {{"name", "Access-Control-Allow-Origin"}, {"value", "*"}}});
    if (auto* h = json_at(*rule, "/headers"); h && h->is_object())
        for (const auto& [name, value] : h->items())  // nlohmann::json keeps members in ascending order
            if (value.is_string()) headers.push_back({{"name", name}, {"value", value}});
    auto body = rule_text(*rule, "body", "");
    return {"Fetch.fulfillRequest",
            {{"requestId", request_id},
             {"responseCode", rule_status(*rule)},
             {"responseHeaders", headers},
             {"body", core::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))}}};
}

Fallible<nlohmann::json> network_mock(const std::string& label, const std::vector<nlohmann::json>& rules, std::optional<bool> enabled) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    for (std::size_t i = 0; i < rules.size(); ++i)
        if (auto problem = mock_rule_problem(rules[i])) return std::unexpected(fmt::format("[error] 第 {} 条 mock 规则无效: {}", i + 1, *problem));
    bool on = enabled.value_or(true);
    bool start = false;
    with_cdp_state(label, [&](TabCdpState& s) {
        s.mock_rules = rules;
        s.mock_enabled = on;
        if (on && !s.mock_running) s.mock_running = start = true;
    });
    if (start) std::thread(intercept, label).detach();
    return nlohmann::json{{"ok", true}, {"label", label}, {"enabled", on}, {"rules", rules.size()}};
}

}  // namespace tarnlex::browser
