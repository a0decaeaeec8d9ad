#pragma once
// Writing config.toml back as the user wrote it: only the lines of keys and tables that changed
// are rewritten, so comments, order and layout elsewhere survive an edit of the keys we manage.
#include <string>
#include <string_view>

#include "codex_config/toml_fwd.h"
#include "core/error.h"

namespace tarnlex::codex_config {

// The text of `updated` made from `original`: an assignment whose value changed gets the new
// value in place (its key text kept), a removed key or table loses its lines, a new key joins
// the end of its table's section, and a new table is appended as a section of its own. When the
// original does not parse, or an edit is one the text cannot take in place (an array of tables
// that changed, a key added to a table made of dotted keys), the whole document is serialised
// afresh. The result always parses to `updated` (same_config).
Fallible<std::string> edit_config_text(std::string_view original, const toml::table& updated);

// Equal documents once tables left with nothing in them are set aside: an empty table says
// nothing, and the text may drop it rather than give it a header of its own.
bool same_config(const toml::table& a, const toml::table& b);

}  // namespace tarnlex::codex_config
