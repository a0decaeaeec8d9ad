#pragma once
// A scripted DevTools peer on 127.0.0.1: accepts WebSocket connections, reads one request on
// each and answers with the frames the test scripted, then closes, or keeps silent.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnlex::testing {

struct PeerFrame {
    bool binary = false;
    std::string data;
};

struct PeerScript {
    std::vector<PeerFrame> frames;  // sent after the request is read
    bool close_after = true;        // false: keep the connection open and send nothing more
};

class CdpPeer {
public:
    explicit CdpPeer(PeerScript script);
    ~CdpPeer();
    CdpPeer(const CdpPeer&) = delete;
    CdpPeer& operator=(const CdpPeer&) = delete;

    // "ws://127.0.0.1:<port>/devtools/page/peer"
    std::string address() const;
    // The requests read, in order.
    std::vector<std::string> requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// n events of a kind a reader must skip, then the reply {"id":1,"result":result}.
PeerScript events_then_reply(int events, const std::string& result);

}  // namespace tarnlex::testing
