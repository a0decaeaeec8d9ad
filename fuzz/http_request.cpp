// Requests a peer sends to the HTTP server frame: any bytes through the frame's own parser and
// settings; what parses must keep its path a prefix of its target and a body within the limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/server.h"

namespace {
constexpr std::size_t kBodyLimit = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto request = tarnlex::http::intake::parse_request(bytes, kBodyLimit);
    if (!request) {
        if (request.error() != 400 && request.error() != 413) std::abort();
        return 0;
    }
    if (request->body.size() > kBodyLimit) std::abort();
    if (!request->target.starts_with(request->path)) std::abort();
    (void)request->header("content-length");
    return 0;
}
