// Messages an agent sends to the MCP server, one per line, through one session over the real
// tool catalogue; every tool call meets a bridge that answers at once, so nothing leaves the
// process. Every request that gets an answer gets a JSON-RPC 2.0 object.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp_server/server.h"
#include "mcp_server/tool_catalogue.h"

namespace {

using namespace tarnlex::mcp_server;

class AnsweringBridge final : public McpHostBridge {
public:
    boost::asio::awaitable<BridgeOutcome> call(std::string, nlohmann::json) override {
        co_return nlohmann::json{{"ok", true}, {"data", nlohmann::json::object()}};
    }
};

// The lines in order through one session (a named coroutine: AFL++'s assembler mode cannot take
// a coroutine lambda).
boost::asio::awaitable<void> feed(std::shared_ptr<McpSession> session, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto newline = bytes.find('\n');
        std::string line(bytes.substr(0, newline));
        bytes = newline == std::string_view::npos ? std::string_view() : bytes.substr(newline + 1);
        auto answer = co_await session->handle_text(std::move(line));
        if (answer && (!answer->is_object() || !answer->contains("jsonrpc"))) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto server = std::make_shared<const McpServer>("tarnlex", std::make_shared<AnsweringBridge>(), tool_catalogue());
    boost::asio::io_context io;
    boost::asio::co_spawn(io, feed(std::make_shared<McpSession>(server), std::string_view(reinterpret_cast<const char*>(data), size)),
                          boost::asio::detached);
    io.run();
    return 0;
}
