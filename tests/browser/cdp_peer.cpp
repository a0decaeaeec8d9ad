/*
 * Plays the far end of a DevTools pipe from a script. The constructor makes two pipes, hands one
 * end of each to CdpPipe and serves the others on its own thread; messages are JSON ended by a NUL
 * both ways. An attach request is answered at once with kSession, and each later request is
 * numbered from 1, the number choosing the scripted batch to send. The lock covers the request
 * list, which requests() may read while the thread runs.
 */
#include "browser/cdp_peer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "core/json_utils.h"

namespace tarnlex::testing {
namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains the pattern isn't
    // replaced again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // A pipe may take only part of a large message, so the rest is written in further rounds.
        const auto n = ::write(fd, data.data(), data.size());
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

struct CdpPeer::Impl {
    PeerScript script;
    int from_us = -1;  // the peer reads our requests here
    int to_us = -1;    // and writes its messages here
    std::shared_ptr<browser::CdpPipe> pipe;
    std::thread thread;
    mutable std::mutex mu;
    std::vector<std::string> requests;

    void send(const std::string& message) {
        // The length is given because "\0" alone would make an empty view and the message would
        // never be ended.
        if (write_all(to_us, message)) (void)write_all(to_us, std::string_view("\0", 1));
    }

    void serve() {
        std::string buffer;
        char chunk[4096];
        int seen = 0, first_id = 0;
        for (;;) {
            const auto n = ::read(from_us, chunk, sizeof chunk);
            // Zero means that the other side closed its end; either way the thread is finished.
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
            // One read may bring several requests or half of one; an unfinished tail waits in the
            // buffer.
            for (auto nul = buffer.find('\0'); nul != std::string::npos; nul = buffer.find('\0')) {
                auto text = buffer.substr(0, nul);
                buffer.erase(0, nul + 1);
                {
                    std::lock_guard lock(mu);
                    requests.push_back(text);
                }
                auto request = core::parse_json(text);
                const int id = request.value("id", 0);
                if (request.value("method", "") == "Target.attachToTarget") {
                    send(fmt::format(R"({{"id":{},"result":{{"sessionId":"{}"}}}})", id, kSession));
                    continue;
                }
                ++seen;
                if (seen == 1) first_id = id;
                auto later = script.later.find(seen);
                // Each batch is sent once: taken from the script, not copied (a message may be 64 MiB).
                std::vector<std::string> messages;
                if (seen == 1) messages = std::move(script.messages);
                else if (later != script.later.end()) messages = std::move(later->second);
                for (auto& message : messages) {
                    // The longer marks go first: with id 7, replacing $ID first would turn $ID+1
                    // into 7+1 instead of 8.
                    replace_all(message, "$ID+1", std::to_string(first_id + 1));
                    replace_all(message, "$ID+2", std::to_string(first_id + 2));
                    replace_all(message, "$ID", std::to_string(first_id));
                    send(message);
                }
                if (seen == 1 && script.close_after) {
                    ::close(to_us);
                    // Marks the end as closed so that the destructor doesn't close it again.
                    to_us = -1;
                    return;
                }
            }
        }
    }
};

CdpPeer::CdpPeer(PeerScript script) : impl_(std::make_unique<Impl>()) {
    impl_->script = std::move(script);
    int down[2], up[2];  // [0] read, [1] write
    // O_CLOEXEC keeps child processes from inheriting an end and holding the pipe open.
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    impl_->from_us = down[0];
    impl_->to_us = up[1];
    impl_->pipe = browser::CdpPipe::start(down[1], up[0], "peer", impl_->script.message_max);
    impl_->thread = std::thread([this] { impl_->serve(); });
}

CdpPeer::~CdpPeer() {
    // Our side goes first: its write end closing ends the peer's read.
    impl_->pipe->close();
    impl_->pipe.reset();
    // The thread must have ended before its descriptors are closed.
    impl_->thread.join();
    ::close(impl_->from_us);
    if (impl_->to_us >= 0) ::close(impl_->to_us);
}

const std::shared_ptr<browser::CdpPipe>& CdpPeer::pipe() const { return impl_->pipe; }

std::vector<std::string> CdpPeer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

// With 2 events the batch is n 0, n 1, then the reply, whose $ID is filled in when it is sent.
PeerScript events_then_reply(int events, const std::string& result) {
    PeerScript s;
    for (int i = 0; i < events; ++i)
        s.messages.push_back(fmt::format(R"({{"method":"Network.requestWillBeSent","sessionId":"{}","params":{{"n":{}}}}})", CdpPeer::kSession, i));
    s.messages.push_back(fmt::format(R"({{"id":$ID,"sessionId":"{}","result":{}}})", CdpPeer::kSession, result));
    return s;
}

}  // namespace tarnlex::testing
