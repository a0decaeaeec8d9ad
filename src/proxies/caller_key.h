#pragma once
// Whether a caller of a local proxy holds the key that lets it spend the upstream's.
#include <string_view>

#include "http/server.h"

namespace tarnlex::proxies {

// True when the caller presents `key` as x-api-key or as a Bearer token, compared in constant
// time, so the time taken tells nothing of where a wrong key parts from the right one.
bool caller_holds_key(const http::ServerRequest& request, std::string_view key);

}  // namespace tarnlex::proxies
