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
#include "phone/router.h"

namespace tarnlex::phone {

// SHA-256 of the token's text as 64 lower-case hex digits: the one token hash.
std::string token_hash(std::string_view token);
// The token of an "authorization: Bearer <token>" header (trimmed), none without such a header.
std::optional<std::string> header_bearer(const http::ServerRequest& request);
// The header token, else the first query item "token=<rest>" as sent; none without either.
std::optional<std::string> presented_token(const http::ServerRequest& request);

// The route layer: the device id that authenticated (none for the legacy token), or 401/429.
AuthOutcome require_bearer(const http::ServerRequest& request, const std::string& ip, RemoteContext& ctx);
// The same pass decided from memory alone: a valid token of an active device whose last-seen
// stamp is already written this second, or the legacy token, from an address not locked out.
// None for anything that needs the database, a log line or an audit row (every refusal, a device
// table to read again, a stamp to write): require_bearer decides those.
std::optional<AuthOutcome> bearer_in_memory(const http::ServerRequest& request, const std::string& ip, RemoteContext& ctx);
// require_bearer with bearer_in_memory first.
Authenticator bearer_authenticator();

}  // namespace tarnlex::phone
