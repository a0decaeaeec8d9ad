#pragma once
// One stdio a bridge handed over (mcp_server/handoff.h), served in the application: MCP on the
// client's own pipes, each call through the token step of POST /mcp-rpc, so answers, scope and
// audit rows are those the private route gives the same token. It runs on a strand of the
// runtime and never waits on the client: answers queue, bounded, for a client that does not read.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarnlex::mcp_host {

struct RouteState;

// Who the bridge speaks for, as its hello says: the fields its calls to the route carry, and the
// name its own server announces.
struct HandoffHello {
    std::string token;
    std::string source;
    std::optional<std::string> caller_session_id;
    std::string name;
};

class HandedStdio {
public:
    virtual ~HandedStdio() = default;
    // The orderly stop: reading stops, the requests in flight are answered (a bounded wait, then
    // as stopped), and the bridge gets back the input not yet taken up and the answers not yet
    // written; `given_back` follows, on any thread.
    virtual void give_back(std::function<void()> given_back) = 0;
};

// Serves MCP on `in` and `out`, owning them and the bridge's connection `control`, until the
// client's input ends with every request answered, the bridge goes or give_back. `ended` is told
// once, when the descriptors are closed.
std::shared_ptr<HandedStdio> serve_handed_stdio(std::shared_ptr<const RouteState> route, HandoffHello hello, int control, int in,
                                                int out, std::function<void()> ended);

}  // namespace tarnlex::mcp_host
