#include "browser/mock.h"

#include <fmt/format.h>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "browser/cdp_channel.h"
#include "browser/cdp_conversation.h"
#include "browser/labels.h"
#include "browser/limits.h"
#include "browser/page.h"
#include "browser/tab_state.h"

namespace tarnlex::browser {
namespace {

// The running interceptors' connections by label, through which a rule change tells the
// browser what to pause. The lock also orders rule changes with those messages, so the last
// patterns the browser gets are those of the rules stored last.
std::mutex g_interceptors_mu;
std::map<std::string, std::shared_ptr<CdpConversation>, std::less<>> g_interceptors;

struct MockSnapshot {
    std::shared_ptr<const MockRuleSet> rules;
    bool enabled = false;
};

MockSnapshot current_rules(const std::string& label) {
    MockSnapshot s;
    with_cdp_state(label, [&](TabCdpState& state) {
        s.rules = state.mock_rules;
        s.enabled = state.mock_enabled;
    });
    return s;
}

// The request that makes the browser pause what the rules can match, and nothing while mocking
// is off: the connection stays, and pausing resumes with the next rules.
std::pair<std::string, nlohmann::json> pause_request(const MockSnapshot& s) {
    auto patterns = s.enabled && s.rules ? s.rules->request_patterns() : nlohmann::json::array();
    if (patterns.empty()) return {"Fetch.disable", nlohmann::json::object()};
    return {"Fetch.enable", {{"patterns", std::move(patterns)}}};
}

void mark_stopped(const std::string& label) {
    with_cdp_state(label, [](TabCdpState& s) { s.mock_running = false; });
}

// Answers each paused request of the tab's page under the rules of that moment.
void intercept(std::string label) {
    std::shared_ptr<CdpConversation> conv;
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
        static const MockRuleSet kNoRules;
        auto s = current_rules(label);
        auto [answer, answer_params] =
            mock_answer(s.rules ? *s.rules : kNoRules, s.enabled, request_id, url && url->is_string() ? url->get<std::string>() : "");
        // A refused answer would leave the page waiting: the request fails instead.
        c->post(answer, answer_params, [c, request_id](const nlohmann::json& reply) {
            if (reply.contains("error"))
                c->post("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}}, nullptr);
        });
    });
    {
        std::lock_guard lock(g_interceptors_mu);
        g_interceptors[label] = conv;
        auto [method, params] = pause_request(current_rules(label));
        conv->post(method, params, nullptr);
    }
    conv->run(nullptr);
    std::lock_guard lock(g_interceptors_mu);
    g_interceptors.erase(label);
    mark_stopped(label);
}

}  // namespace

Fallible<nlohmann::json> network_mock(const std::string& label, const std::vector<nlohmann::json>& rules, std::optional<bool> enabled) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    for (std::size_t i = 0; i < rules.size(); ++i)
        if (auto problem = mock_rule_problem(rules[i])) return std::unexpected(fmt::format("[error] 第 {} 条 mock 规则无效: {}", i + 1, *problem));
    const bool on = enabled.value_or(true);
    auto stored = std::make_shared<const MockRuleSet>(rules);
    bool start = false;
    std::future<void> applied;
    {
        std::lock_guard lock(g_interceptors_mu);
        with_cdp_state(label, [&](TabCdpState& s) {
            s.mock_rules = stored;
            s.mock_enabled = on;
            if (on && !s.mock_running) s.mock_running = start = true;
        });
        if (auto it = g_interceptors.find(label); it != g_interceptors.end()) {
            // Dropped unanswered when the connection ends, which ends the wait too.
            auto done = std::make_shared<std::promise<void>>();
            applied = done->get_future();
            auto [method, params] = pause_request({stored, on});
            it->second->post(method, params, [done](const nlohmann::json&) { done->set_value(); });
        }
    }
    if (start) std::thread(intercept, label).detach();
    // Requests the page makes after this answer are paused under the new rules.
    if (applied.valid()) (void)applied.wait_for(limits::kCdpRequestLimit);
    return nlohmann::json{{"ok", true}, {"label", label}, {"enabled", on}, {"rules", rules.size()}};
}

}  // namespace tarnlex::browser
