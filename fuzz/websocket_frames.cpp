// Frames a phone sends on a terminal's stream: any bytes after the handshake, read as the server
// frame's WebSocket connections read them (masking, fragments, control frames, the size bound).
#include <cstdint>
#include <string_view>

#include "http/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tarnlex::http::intake::read_websocket(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
