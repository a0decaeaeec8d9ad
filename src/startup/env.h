#pragma once
// Reading the process environment the way the start-up rules want it: a variable counts only
// when its value is valid UTF-8 text. Nothing here ever changes the environment.
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::startup {

// The value of name when present and valid UTF-8; an empty value counts as present.
std::optional<std::string> env_text(const char* name);
bool env_is_set(const char* name);

// Keeps ASCII letters, digits, "_" and "-" (endpoint ids and slot record names).
std::string sanitize_id(std::string_view text);

}  // namespace tarnlex::startup
