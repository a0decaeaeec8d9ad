// What a browser sends up its DevTools pipe: NUL-ended JSON messages (replies, events of the
// browser and of its page sessions) read by the pipe's reader thread, which sorts them into the
// waiting inboxes or drops them. Nothing the browser sends may end the process; every inbox ends
// once the browser's end closes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "browser/cdp_pipe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarnlex::browser::CdpPipe;
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) std::abort();
    auto pipe = CdpPipe::start(down[1], up[0], "fuzz");
    // Two requests wait for replies (ids 1 and 2), one page session listens for its events.
    auto browser = pipe->listen("");
    auto session = pipe->listen("S1");
    const auto deadline = tarnlex::browser::Clock::now() + std::chrono::seconds(5);
    if (!pipe->send(browser, "Target.getTargets", nlohmann::json::object(), deadline)) std::abort();
    if (!pipe->send(session, "Runtime.evaluate", {{"expression", "1+1"}}, deadline)) std::abort();
    for (std::size_t written = 0; written < size;) {
        const auto n = ::write(up[1], data + written, size - written);
        if (n <= 0) std::abort();
        written += static_cast<std::size_t>(n);
    }
    ::close(up[1]);
    for (const auto& inbox : {browser, session})
        while (inbox->pop(std::nullopt)) {
        }
    pipe->close();
    ::close(down[0]);
    return 0;
}
