#pragma once
// One failure of the embedded browser's tools as the self-check report lists it. The browser
// keeps the recent ones (browser/errors.h); the report below the browser only reads them.
#include <cstdint>
#include <optional>
#include <string>

namespace tarnlex::diagnostics {

struct BrowserFailure {
    std::string tool;
    std::string kind;
    std::string message;  // at most 200 characters, then "…"
    std::optional<std::string> label;
    std::uint64_t at_uptime_secs = 0;
};

}  // namespace tarnlex::diagnostics
