#pragma once
// The application's end of the stdio handoff (mcp_server/handoff.h): a Unix socket in a folder of
// this instance that only this user can enter, the handshake of each bridge (this user, the run's
// proof, a token the private route takes, exactly two descriptors), then the stdios it serves
// (handed_stdio.h). It belongs to one endpoint run; stopping it gives every stdio back.
#include <filesystem>
#include <memory>

#include "core/error.h"

namespace tarnlex::startup {
struct AppState;
}

namespace tarnlex::mcp_host {

struct RouteState;

// <the runtime folder>/mcp-<16 hex digits of the endpoint file's path>/stdio.sock: a folder
// (0700) per instance and data folder, created here.
Fallible<std::filesystem::path> handoff_socket_path(const startup::AppState& state);

class HandoffListener {
public:
    // Listens at `path` (the socket 0600, a stale file replaced); takes nobody before start.
    static Fallible<std::unique_ptr<HandoffListener>> listen(std::filesystem::path path);
    ~HandoffListener();
    HandoffListener(const HandoffListener&) = delete;
    HandoffListener& operator=(const HandoffListener&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Takes bridges for this run's routes.
    void start(std::shared_ptr<const RouteState> route);
    // Takes no more bridges, gives every stdio back (a bounded wait) and removes the socket and
    // its folder.
    void stop();
    // The stdios served now.
    std::size_t served() const;

    struct Shared;

private:
    HandoffListener(std::filesystem::path path, std::shared_ptr<Shared> shared);
    std::filesystem::path path_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tarnlex::mcp_host
