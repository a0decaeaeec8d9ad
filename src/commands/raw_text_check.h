#pragma once
// The raw configuration editors write a tool's file whole. Text the tool itself could not read
// is refused before anything is written, so a typing slip never leaves a tool without its
// configuration; empty text stays allowed (the tool treats it as no settings).
#include <string_view>

#include "core/error.h"

namespace tarnlex::commands {

// A JSON object (settings files are objects). The error names the file and the place only, never
// the text, which may hold a key.
Fallible<void> check_json_object_text(std::string_view text, std::string_view file);
// A TOML document; the error names the file, line and column only.
Fallible<void> check_toml_text(std::string_view text, std::string_view file);

}  // namespace tarnlex::commands
