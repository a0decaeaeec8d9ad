#pragma once
// A host bridge whose answers a test scripts, recording what the server sent; and a way to run
// one session request to its answer.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/json_utils.h"
#include "mcp_server/server.h"

namespace tarnlex::mcp_server::testing {

struct ScriptedBridge : McpHostBridge {
    std::function<BridgeOutcome(const std::string&, const nlohmann::json&)> answer =
        [](const std::string&, const nlohmann::json&) { return BridgeOutcome(nlohmann::json{{"ok", true}}); };
    std::vector<std::pair<std::string, nlohmann::json>> calls;

    boost::asio::awaitable<BridgeOutcome> call(std::string method, nlohmann::json params) override {
        calls.emplace_back(method, params);
        co_return answer(method, params);
    }
};

// The answer of the session to one message given as JSON text.
inline std::optional<nlohmann::json> answer_to(McpSession& session, std::string_view text) {
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(io, session.handle_text(std::string(text)), boost::asio::use_future);
    io.run();
    return answer.get();
}

}  // namespace tarnlex::mcp_server::testing
