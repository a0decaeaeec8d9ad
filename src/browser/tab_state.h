#pragma once
// The tab event store: per label, what the tab's DevTools session heard (console, network,
// recorded actions) and what commands set for it (mock rules, dialog policy). Entries are made
// on first use and kept for the whole run, so a view rebuilt under the same label keeps them.
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "browser/mock_rules.h"

namespace tarnlex::browser {

struct CdpStatus {
    enum class Kind { Connecting, Ready, Failed };
    Kind kind = Kind::Connecting;
    std::string message;  // the failure text
};

struct TabCdpState {
    std::deque<nlohmann::json> console;
    std::deque<nlohmann::json> network;
    std::deque<nlohmann::json> recording;
    std::shared_ptr<const MockRuleSet> mock_rules;  // replaced whole, never changed in place
    std::optional<std::string> dialog_prompt_text;
    CdpStatus cdp_status;
    bool mock_enabled = false;
    bool mock_running = false;
    std::optional<bool> dialog_accept;  // unset: accept
};

// Runs fn on the label's entry (made when missing) under the store's lock; fn must not wait.
void with_cdp_state(const std::string& label, const std::function<void(TabCdpState&)>& fn);
// A copy of the label's entry; none when there is none (nothing is made).
std::optional<TabCdpState> find_cdp_state(const std::string& label);
void set_cdp_status(const std::string& label, CdpStatus status);

// Turns one DevTools event into a buffer entry (console, network); other events are ignored.
void record_cdp_event(const std::string& label, const std::string& method, const nlohmann::json& params);
// A recorder binding's payload: appended when it is JSON, dropped otherwise.
void record_action(const std::string& label, const std::string& payload);

}  // namespace tarnlex::browser
