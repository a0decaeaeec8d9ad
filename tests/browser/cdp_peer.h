#pragma once
// A scripted DevTools peer at the far end of a browser pipe: answers a session attach by itself,
// reads the first other request and answers it with the messages the test scripted, then closes
// its ends or keeps reading (answering later requests as scripted, else silent).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser/cdp_pipe.h"

namespace tarnlex::testing {

struct PeerScript {
    // Sent after the first request is read, each ended by a NUL. "$ID" is that request's id;
    // "$ID+1" and "$ID+2" the ids after it.
    std::vector<std::string> messages;
    bool close_after = true;  // false: keep the pipe open and send nothing more
    // Sent after the n-th request (n from 2), so a reply never comes before its request.
    std::map<int, std::vector<std::string>> later = {};
    // Our side skips messages longer than this. A test of the skip sets it small: the full 64 MiB
    // through a pipe takes a minute on a starved machine, for nothing the rule does not show.
    std::size_t message_max = browser::CdpPipe::kMessageMax;
};

class CdpPeer {
public:
    explicit CdpPeer(PeerScript script);
    ~CdpPeer();
    CdpPeer(const CdpPeer&) = delete;
    CdpPeer& operator=(const CdpPeer&) = delete;

    // Our side of the pipe.
    const std::shared_ptr<browser::CdpPipe>& pipe() const;
    // The requests read (attaches too), in order.
    std::vector<std::string> requests() const;

    // The session id every attach is given.
    static constexpr const char* kSession = "peer-session";

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// n events of a kind a reader must skip, then the reply {"id":$ID,"result":result}.
PeerScript events_then_reply(int events, const std::string& result);

}  // namespace tarnlex::testing
