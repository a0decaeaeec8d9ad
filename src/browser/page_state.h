#pragma once
// Page state a caller controls without a person: the dialog policy, web storage and cookies.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tarnlex::browser {

Fallible<nlohmann::json> handle_dialog(const std::string& label, bool accept, const std::optional<std::string>& prompt_text);
Fallible<nlohmann::json> storage_get(const std::string& label, const std::optional<std::string>& kind);
Fallible<nlohmann::json> storage_set(const std::string& label, const nlohmann::json& items, const std::optional<std::string>& kind,
                                     bool clear);
Fallible<nlohmann::json> get_cookies(const std::string& label, const std::optional<std::vector<std::string>>& urls);
Fallible<nlohmann::json> set_cookies(const std::string& label, const std::vector<nlohmann::json>& cookies);

// "name=value" for each cookie object with text name and value, in list order.
std::vector<std::string> cookie_header(const nlohmann::json& cookies);

}  // namespace tarnlex::browser
