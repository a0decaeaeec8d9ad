#pragma once
// What a user or an agent typed, as a web address: a URL with a scheme, a bare host (gains
// "https://"), or an absolute local path (a file:// URL).
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::browser {

Fallible<std::string> normalize_url(std::string_view text);

// A page's address as the tab list, events and logs may carry it: a developer tools page's
// without its query (where its relay's secret path is), any other unchanged.
std::string listed_url(std::string_view url);

}  // namespace tarnlex::browser
