#pragma once
// What a user or an agent typed, as a web address: a URL with a scheme, a bare host (gains
// "https://"), or an absolute local path (a file:// URL).
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::browser {

Fallible<std::string> normalize_url(std::string_view text);

}  // namespace tarnlex::browser
