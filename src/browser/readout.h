#pragma once
// What a page offers and what it did: the page summary, and the console and network entries
// the tab's session heard.
#include <nlohmann/json.hpp>
#include <string>

#include "core/error.h"

namespace tarnlex::browser {

Fallible<nlohmann::json> snapshot(const std::string& label);
Fallible<nlohmann::json> console_entries(const std::string& label);
Fallible<nlohmann::json> network_entries(const std::string& label);

// Fails when the label's session could not attach: an empty list would read as "nothing
// happened". list_name names the list in the text.
Fallible<void> check_monitor(const std::string& label, std::string_view list_name);

}  // namespace tarnlex::browser
