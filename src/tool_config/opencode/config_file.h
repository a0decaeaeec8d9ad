#pragma once
// OpenCode's own opencode.json on this machine: its text as the person edits it, and the default
// model (`model`, "<provider>/<model>") the configuration form shows and sets.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarnlex::tool_config::opencode {

// The file as an object for a change, {} when missing or blank, or a message: a valid document of
// another kind is the person's content too, and is never replaced.
Fallible<nlohmann::json> read_config_for_edit();
// The raw text ("" when missing) and its verbatim write (OpenCode reads comments too).
Fallible<std::string> read_config_text();
Fallible<void> write_config_text(std::string_view content);
// `model` when it is a string, "" otherwise; a file that does not parse answers its message.
Fallible<std::string> read_default_model();
// Sets `model` (removed when empty) and leaves every other member and its layout as it was;
// nothing is written when it is already so.
Fallible<void> write_default_model(std::string_view model);

}  // namespace tarnlex::tool_config::opencode
