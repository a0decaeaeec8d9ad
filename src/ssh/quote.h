#pragma once
// The one quoting of values in remote shell text: every value becomes a single-quoted word, so
// no name or path can run anything; only a leading home prefix stays expandable.
#include <string>
#include <string_view>

#include "core/text.h"

namespace tarnlex::ssh {

// 'text' with every apostrophe written as '\''; the one helper lives in core.
using core::shell_quote;

// A remote path as one shell word: "$HOME"/'rest' for "~/rest" and "$HOME/rest", "$HOME" for
// "~" and "$HOME", the single-quoted path otherwise. Never trims.
std::string quote_remote_path(std::string_view path);

// A path the user typed in a file browser as one shell word: trimmed; empty or "~" is "$HOME",
// "~/rest" is "$HOME"/'rest', anything else (also a written-out $HOME) single-quoted.
std::string quote_browsed_path(std::string_view path);

}  // namespace tarnlex::ssh
