#pragma once
// The relay of one opening of a tab's developer tools. Chromium's DevTools front-end speaks over
// a WebSocket, and the route's browser has none (only its pipe): this is a loopback listener of
// the one HTTP server frame that takes connections only from processes of our own user, and
// only at a path holding a fresh unguessable token, from the front-end's origin, one at a time
// (a newer connection takes the place of the one before: the front-end reloaded).
// Each connection speaks DevTools in a session of its own attached to the tab's page target
// (with the frames and workers auto-attached inside it), never the browser's own; requests that
// reach past the tab are answered as unknown methods. Every refusal is the same 404, so a wrong
// guess learns nothing of which part was wrong.
#include <cstdint>
#include <memory>
#include <string>

#include "browser/cdp_conversation.h"
#include "core/error.h"

namespace tarnlex::browser {

class DevtoolsRelay {
public:
    // Listens on 127.0.0.1 (a port the system picks) for the page target's front-end.
    static Fallible<std::shared_ptr<DevtoolsRelay>> start(CdpTarget page);
    ~DevtoolsRelay();
    DevtoolsRelay(const DevtoolsRelay&) = delete;
    DevtoolsRelay& operator=(const DevtoolsRelay&) = delete;

    // The front-end's `ws` parameter, "127.0.0.1:<port>/devtools/page/<token>": a secret, handed
    // to the front-end over the pipe only, never logged.
    std::string front_end_address() const;
    std::uint16_t port() const;
    // A front-end is connected.
    bool connected() const;
    // Closes the listener and the connection; the session is let go.
    void stop();

    struct State;

private:
    explicit DevtoolsRelay(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace tarnlex::browser
