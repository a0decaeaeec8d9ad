#pragma once
// How the `codex` that answered `initialize` compares with the protocol this client was written
// for. Only a note: no verdict refuses the connection.
#include <string>
#include <string_view>

namespace tarnlex::headless::codex {

inline constexpr std::string_view kBindingVersion = "0.150.1";
inline constexpr std::string_view kVerifiedVersion = "0.154.0";

enum class VersionVerdict { Same, NewerVerified, NewerUnverified, Older, Unparsable };

struct VersionCheck {
    VersionVerdict verdict = VersionVerdict::Unparsable;
    std::string token;  // the version read from the userAgent, empty when unparsable
    std::string text;
    bool older() const { return verdict == VersionVerdict::Older; }
};

// Reads the version after the userAgent's first "/" and compares it; logs the verdict's line.
VersionCheck check_version(std::string_view user_agent);

}  // namespace tarnlex::headless::codex
