#pragma once
// The tools that ask the page to act (open a tab, start a task, queue a prompt) reach it by
// events. Nobody sees them until a view listens: the tools then say so instead of sending.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/events.h"

namespace tarnlex::mcp_host {

// True once a window (or a test's page) takes the events.
inline bool page_ready() { return ipc::has_subscribers(); }

// Sends the event to every view; the failure's text when a subscriber threw.
inline std::optional<std::string> emit_to_page(std::string_view name, nlohmann::json payload) {
    try {
        ipc::emit(name, std::move(payload));
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

}  // namespace tarnlex::mcp_host
