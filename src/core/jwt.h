#pragma once
// The claims of a JSON Web Token as read by a client that only needs to know who a login is and
// when it expires: the payload segment decoded from base64url (unpadded, as tokens are written) and parsed. The
// signature is not checked; nothing here may decide whether to trust a token.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tarnlex::core {

// The parsed payload (the text between the first '.' and the next one, or the end); none when
// there is no such segment or it is not base64url-encoded JSON.
std::optional<nlohmann::json> jwt_claims(std::string_view token);
// The integer `exp` claim (Unix seconds); none when absent, not an integer or beyond 64 bits.
std::optional<std::int64_t> jwt_exp(std::string_view token);

}  // namespace tarnlex::core
