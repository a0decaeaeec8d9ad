#pragma once
// Keyboard and form actions: typing and key presses as trusted input, selecting, scrolling and
// waiting for a page condition.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.h"

namespace tarnlex::browser {

// One key press parsed from "Ctrl+Shift+Tab", "a", "Enter", ...
struct KeyPress {
    std::string key;
    std::string code;
    int virtual_key = 0;
    int modifiers = 0;  // Alt 1, Ctrl 2, Meta 4, Shift 8
    bool sends_text = false;
};
// The refusal text names the whole argument.
Fallible<KeyPress> parse_key(std::string_view argument);
nlohmann::json key_event_params(std::string_view type, const KeyPress& key, bool with_text);

Fallible<nlohmann::json> type_text(const std::string& label, const std::string& selector, const std::string& text);
Fallible<nlohmann::json> press_key(const std::string& label, const std::string& key);
Fallible<nlohmann::json> select_value(const std::string& label, const std::string& selector, const std::string& value);
struct ScrollRequest {
    std::optional<std::string> selector;
    bool to_bottom = false;
    std::optional<double> x, y;
};
Fallible<nlohmann::json> scroll(const std::string& label, const ScrollRequest& request);
struct WaitRequest {
    std::optional<std::string> selector, state, url_contains;
    std::optional<std::uint64_t> timeout_ms;
};
Fallible<nlohmann::json> wait_for(const std::string& label, const WaitRequest& request);
// timeoutMs clamped to 1 s .. 5 min, 10 s when absent.
std::chrono::milliseconds wait_limit(std::optional<std::uint64_t> timeout_ms);
// Some("text") with quotes and backslashes escaped, or None.
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace tarnlex::browser
