// Frames a PTY-host peer sends: both decoders on any bytes, and what decodes must encode and
// decode to the same value.
#include <cstdint>
#include <cstdlib>

#include "pty/protocol.h"

namespace rpc = tarnlex::pty::rpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto request = rpc::decode_request(data, size)) {
        const auto bytes = rpc::encode_request(*request);
        auto again = rpc::decode_request(bytes.data(), bytes.size());
        if (!again || rpc::encode_request(*again) != bytes) std::abort();
    }
    if (auto response = rpc::decode_response(data, size)) {
        (void)rpc::debug_string(*response);
        const auto bytes = rpc::encode_response(*response);
        auto again = rpc::decode_response(bytes.data(), bytes.size());
        if (!again || rpc::encode_response(*again) != bytes) std::abort();
    }
    return 0;
}
