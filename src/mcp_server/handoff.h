#pragma once
// The handoff of a local bridge's stdio: instead of posting every call to the private route, the
// bridge gives its standard input and output to the application over the Unix socket the
// endpoint file names, and the application serves MCP on them itself, one hop fewer each way.
// The bridge then only waits: for the end of the client's input (it exits), or for the
// application's orderly stop, which gives back the bytes read past the last whole line, so the
// bridge goes on over the private route. Anything failing before the handoff leaves the bridge on
// that route, as a remote host always is. The token goes only to a peer that proved the run's key.
//
// The wire, lines of JSON over the socket, whose peer is checked to be this user at both ends:
//   bridge: {"challenge"}                                     application: {"proof"}
//   bridge: {"token", "caller_session_id"?, "source", "name"} with its stdin and stdout (SCM_RIGHTS)
//   application: {"ok": true}, else it closes the connection
//   later, application: {"end": "done", "unsent": m} and m bytes, or
//   {"end": "resume", "rest": n, "dropping": b, "unsent": m}, n bytes and m bytes
//   (n: the input read and not yet taken up; m: the answers, whole lines but for the first, whose
//   start the client already has, that the bridge writes before anything else; a request it gave
//   up waiting for was answered as stopped first)
// The bridge sends nothing after its hello; when its connection ends, the application ends the
// session and closes the descriptors at once.
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::mcp_server {
class RpcBridge;
}

namespace tarnlex::mcp_server::handoff {

// The endpoint file's member naming the socket; readers that do not know it ignore it.
inline constexpr std::string_view kSocketMember = "stdioSocket";

// How a handed stdio came back.
struct Ended {
    bool done = false;  // the client's input ended and every request read was answered
    // Else what the application read and did not take up (or the drop of a line too large).
    std::string rest;
    bool dropping = false;
    // The answers the application had not written yet: the client gets them first.
    std::string unsent;
};

// Hands `in` and `out` (pipes or sockets) to the application the bridge's endpoint file names,
// then waits until they come back. None when no handoff took place: nothing was read from them.
// `name` is the server name the bridge would announce itself.
std::optional<Ended> hand_over(RpcBridge& bridge, std::string_view name, int in, int out);

}  // namespace tarnlex::mcp_server::handoff
