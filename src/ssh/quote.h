#pragma once
// The one quoting of values in remote shell text: every value becomes a single-quoted word, so
// no name or path can run anything; only a leading home prefix stays expandable.
#include <string>
#include <string_view>

namespace tarnlex::ssh {

// 'text' with every apostrophe written as '\''.
std::string shell_quote(std::string_view text);

// A remote path as one shell word: "$HOME"/'rest' for "~/rest" and "$HOME/rest", "$HOME" for
// "~" and "$HOME", the single-quoted path otherwise. Never trims.
std::string quote_remote_path(std::string_view path);

}  // namespace tarnlex::ssh
