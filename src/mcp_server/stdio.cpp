#include "mcp_server/stdio.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <istream>
#include <ostream>
#include <thread>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"
#include "mcp_server/limits.h"
#include "mcp_server/protocol.h"

namespace tarnlex::mcp_server {

void serve_stdio(std::shared_ptr<const McpServer> server, std::istream& in, std::ostream& out) {
    McpSession session(std::move(server));
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });

    // Answers are written under this lock only. The input stream must not flush the output on
    // each read (std::cin is tied to std::cout): that flush, outside the lock, raced a writer and
    // sent buffered answers twice.
    in.tie(nullptr);
    std::mutex out_lock;
    auto write = [&](const nlohmann::json& message) {
        std::string line = core::dump_json(message, -1, core::JsonText::utf8_replaced);
        line += '\n';
        std::lock_guard guard(out_lock);
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        out.flush();
    };

    std::string line;
    while (std::getline(in, line)) {
        if (core::is_blank(line)) continue;
        if (line.size() > limits::kMaxLineBytes) {
            write(error_reply(nullptr, rpc::kInvalidRequest, "Invalid Request: message too large"));
            continue;
        }
        boost::asio::co_spawn(io, session.handle_text(std::move(line)),
                              [&write](std::exception_ptr error, std::optional<nlohmann::json> answer) {
                                  if (error) {
                                      core::log::error("tarnlex_mcp::stdio", "a request failed unexpectedly");
                                      return;
                                  }
                                  if (answer) write(*answer);
                              });
        line.clear();
    }
    work.reset();
    runner.join();
}

}  // namespace tarnlex::mcp_server
