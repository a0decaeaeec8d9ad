#pragma once
// The ready-made requests a client offers its user; built here alone, no host call.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace tarnlex::mcp_server {

// The prompts/list entries, in table order.
nlohmann::json prompt_list();
// The text of a prompt for the request's arguments (an object, or null); none for an unknown name.
std::expected<std::string, std::string> prompt_text(const std::string& name, const nlohmann::json& arguments);

}  // namespace tarnlex::mcp_server
