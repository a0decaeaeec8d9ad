#pragma once
// A scripted page for the tool tests: it takes every event the tools send, as a window would,
// and may answer a task start the way the page's terminals area does (report_task_started).
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ipc/events.h"

namespace tarnlex::mcp_host::testing {

class ScriptedPage {
public:
    // Called on the tool's thread for each event before it is recorded.
    using Reaction = std::function<void(const ipc::Event&)>;
    explicit ScriptedPage(Reaction react = {})
        : react_(std::move(react)), subscription_(ipc::subscribe([this](const ipc::Event& e) {
              if (react_) react_(e);
              std::lock_guard lock(mutex_);
              events_.push_back(e);
          })) {}

    std::vector<ipc::Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<nlohmann::json> payloads(std::string_view name) const {
        std::vector<nlohmann::json> out;
        for (const auto& e : events())
            if (e.name == name) out.push_back(e.payload);
        return out;
    }

private:
    Reaction react_;
    mutable std::mutex mutex_;
    std::vector<ipc::Event> events_;
    ipc::Subscription subscription_;  // last: ends before the rest goes
};

}  // namespace tarnlex::mcp_host::testing
