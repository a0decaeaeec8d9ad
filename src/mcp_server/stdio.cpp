#include "mcp_server/stdio.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"
#include "mcp_server/limits.h"
#include "mcp_server/line_splitter.h"
#include "mcp_server/protocol.h"

namespace tarnlex::mcp_server {

namespace asio = boost::asio;

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // the reader went away: nobody is left to answer
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

nlohmann::json line_too_large_reply() { return error_reply(nullptr, rpc::kInvalidRequest, "Invalid Request: message too large"); }

void serve_stdio(std::shared_ptr<const McpServer> server, int in, int out, std::string_view resumed, bool dropping) {
    McpSession session(std::move(server));
    // One thread: a request is taken up where its line was read, without waking another.
    asio::io_context io(1);
    auto write = [out](const nlohmann::json& message) {
        std::string line = reply_line(message);
        line += '\n';
        write_all(out, line);
    };
    auto on_line = [&](std::string line) {
        asio::co_spawn(io, session.handle_text(std::move(line)), [&write](std::exception_ptr error, std::optional<nlohmann::json> answer) {
            if (error) {
                core::log::error("tarnlex_mcp::stdio", "a request failed unexpectedly");
                return;
            }
            if (answer) write(*answer);
        });
    };
    auto on_too_large = [&] { write(line_too_large_reply()); };

    // The input is waited for, then read. Waiting makes it non-blocking; its mode is given back at
    // the end, as it belongs to whoever shares it. A regular file cannot be waited for and never
    // blocks: its wait fails and the read goes on.
    const int mode = ::fcntl(in, F_GETFL);
    asio::posix::stream_descriptor input(io, in);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            LineSplitter lines;
            lines.feed(resumed, on_line, on_too_large);
            if (dropping) lines.drop_line();
            std::array<char, 64 * 1024> chunk;
            for (;;) {
                auto [waited] = co_await input.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
                const ssize_t got = ::read(in, chunk.data(), chunk.size());
                if (got < 0 && (errno == EINTR || (errno == EAGAIN && !waited))) continue;
                if (got <= 0) break;
                lines.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)), on_line, on_too_large);
            }
            lines.finish(on_line, on_too_large);
            input.release();
            if (mode >= 0) ::fcntl(in, F_SETFL, mode);
        },
        asio::detached);
    io.run();
}

}  // namespace tarnlex::mcp_server
