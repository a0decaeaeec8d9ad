#pragma once
// Authentication of the protected routes: a paired device's token (matched by its SHA-256 among
// the active devices) or the legacy static token (compared in constant time), from the
// "Authorization: Bearer" header or else the first "token=" query item. Failures count towards
// the address's lock-out; refusals are bare 401 and 429 and never name a token.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/server.h"
#include "phone/context.h"

namespace tarnlex::phone {

// SHA-256 of the token's text as 64 lower-case hex digits: the one token hash.
std::string token_hash(std::string_view token);
// Equal texts, compared over their whole length without an early exit; unequal lengths differ.
bool constant_time_equal(std::string_view a, std::string_view b);
// The token of an "authorization: Bearer <token>" header (trimmed), none without such a header.
std::optional<std::string> header_bearer(const http::ServerRequest& request);
// The header token, else the first query item "token=<rest>" as sent; none without either.
std::optional<std::string> presented_token(const http::ServerRequest& request);

// The route layer: the device id that authenticated (none for the legacy token), or 401/429.
std::expected<std::optional<std::string>, http::ServerReply> require_bearer(const http::ServerRequest& request,
                                                                              const std::string& ip, RemoteContext& ctx);

}  // namespace tarnlex::phone
