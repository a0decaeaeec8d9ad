#pragma once
// The login an OAuth profile stores (sealed) in `oauth_payload`: {"v":1,"credentials":<the
// credential text as a JSON string>,"email":<e-mail or null>}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::api_config {

struct ClaudeOAuthEnvelope {
    std::uint32_t v = 1;
    std::string credentials;
    std::optional<std::string> email;
    bool operator==(const ClaudeOAuthEnvelope&) const = default;
};

// Strict: a duplicate member, a missing `v` or `credentials`, or a wrong type is a Json error
// (its detail is the parser's text); other members are ignored and a missing `email` is none.
Result<ClaudeOAuthEnvelope> parse_oauth_envelope(std::string_view text);
// Compact JSON, members in the order v, credentials, email.
std::string serialize_oauth_envelope(const ClaudeOAuthEnvelope& envelope);

}  // namespace tarnlex::api_config
