#pragma once
// Secrets out of text that leaves the machine (the diagnostic bundle): API keys, bearer tokens,
// "key=value" pairs that name a key, token, secret or password, and passwords in URLs become
// "[redacted]". Works line by line, so a stream can be redacted piece by piece.
#include <string>
#include <string_view>

namespace tarnlex::diagnostics {

inline constexpr std::string_view kRedacted = "[redacted]";

// The text with every secret replaced.
std::string redact_secrets(std::string_view text);

}  // namespace tarnlex::diagnostics
