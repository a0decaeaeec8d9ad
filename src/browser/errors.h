#pragma once
// Kinds of failure texts and the ring of recent tool failures for the diagnostics report.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


#include "diagnostics/browser_failure.h"

namespace tarnlex::browser {

struct ErrorSplit {
    std::string kind;     // notfound, timeout, denied, blocked, approval, unsupported or error
    std::string message;  // the text without its tag
};
// A leading "[notfound]", "[timeout]", ... tag is the kind; any other text is of kind "error".
ErrorSplit split_error_kind(std::string_view text);

// The first n characters (code points) of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t n);

void record_tool_failure(std::string_view tool, std::optional<std::string> label, std::string kind, std::string_view message);

// Records a failed result under tool and label, and hands the result back unchanged.
template <class T>
const std::expected<T, std::string>& record_if_error(std::string_view tool, const std::optional<std::string>& label,
                                                     const std::expected<T, std::string>& result) {
    if (!result) {
        auto split = split_error_kind(result.error());
        record_tool_failure(tool, label, std::move(split.kind), split.message);
    }
    return result;
}

// Oldest first.
std::vector<diagnostics::BrowserFailure> recent_failures();

}  // namespace tarnlex::browser
