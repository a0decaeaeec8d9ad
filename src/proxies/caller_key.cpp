/*
 * Looks for the key in two request headers and accepts a match in either.
 */
#include "proxies/caller_key.h"

#include "core/text.h"
#include "secrets/digest.h"

namespace tarnlex::proxies {

bool caller_holds_key(const http::ServerRequest& request, std::string_view key) {
    bool held = false;
    if (const std::string* given = request.header("x-api-key")) held |= secrets::constant_time_equal(*given, key);
    // "bearer " is seven characters long, so a header with nothing after the scheme is not
    // compared at all.
    if (const std::string* auth = request.header("authorization");
        auth && auth->size() > 7 && core::ascii_lower(std::string_view(*auth).substr(0, 7)) == "bearer ")
        held |= secrets::constant_time_equal(core::trim(std::string_view(*auth).substr(7)), key);
    return held;
}

}  // namespace tarnlex::proxies
