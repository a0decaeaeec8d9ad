#pragma once
// The far ends of reverse tunnels: server-initiated "forwarded-tcpip" channels, each piped to
// its local TCP target. Runs on the connection's I/O thread only (internal to this folder).
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <vector>

#include "ssh/routes.h"

namespace tarnlex::ssh {

class ReversePipes {
public:
    ReversePipes(ssh_session session, ssh_event event, std::shared_ptr<RouteTable> routes);
    ~ReversePipes();
    ReversePipes(const ReversePipes&) = delete;
    ReversePipes& operator=(const ReversePipes&) = delete;

    // Takes every forwarded channel the server opened, and moves data on every pipe.
    void pump();
    bool busy() const { return !pipes_.empty(); }

    struct Pipe;

private:
    void accept(ssh_channel channel, int port);
    bool step(Pipe& p);  // false when the pipe is finished
    void finish(Pipe& p);

    ssh_session session_;
    ssh_event event_;
    std::shared_ptr<RouteTable> routes_;
    std::vector<std::unique_ptr<Pipe>> pipes_;
};

}  // namespace tarnlex::ssh
