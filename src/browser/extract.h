#pragma once
// Structured data from a page: fields per container, tables, the frame list, and assertions.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tarnlex::browser {

Fallible<nlohmann::json> extract(const std::string& label, const std::vector<nlohmann::json>& fields,
                                 const std::optional<std::string>& container, std::optional<std::uint64_t> limit);
Fallible<nlohmann::json> extract_table(const std::string& label, const std::optional<std::string>& selector);
Fallible<nlohmann::json> list_frames(const std::string& label);
Fallible<nlohmann::json> assert_page(const std::string& label, const std::vector<nlohmann::json>& assertions);

// Compact JSON array text of a list.
std::string to_json_text(const std::vector<nlohmann::json>& values);
// The assertion result from the page's answer: one entry per assertion, else a failure (a page
// answer without them must not pass as "nothing failed").
Fallible<nlohmann::json> assertion_outcome(const std::string& label, std::size_t asked, const nlohmann::json& page_value);

}  // namespace tarnlex::browser
