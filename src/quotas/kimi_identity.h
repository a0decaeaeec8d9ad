#pragma once
// Quotas: per-account probes need to tell accounts apart. So far this area holds the rule that
// names a Kimi Code account from its saved login; it reads tokens and never checks or logs them.
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::quotas {

// The account of a Kimi credentials snapshot (a JSON object whose string values are credential
// file texts): the first value with a non-blank "access_token" decides: that JWT's payload
// (base64url JSON) gives the first non-blank string under "user_id", else "sub". A value that is
// not a string ends the search; none for anything else.
std::optional<std::string> kimi_token_identity(std::string_view snapshot);

}  // namespace tarnlex::quotas
