/*
 * Plays the host's side of the PTY protocol at the test's pace: each accept, read and answer is a
 * call the test makes, and the reads block. The constructor listens on a socket path, accept hands
 * out a connection with its own reader, and there a test answers the hello with welcome, then uses
 * next and send as its script needs. A connection owns its descriptor apart from the listener, so
 * either can be closed first.
 */
#pragma once
// A scripted stand-in for the PTY host: a listening socket whose connections the test drives
// frame by frame.
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

#include "pty/endpoint.h"
#include "pty/frame_io.h"
#include "pty/protocol.h"

namespace tarnlex::pty::test {

class FakeHost {
public:
    explicit FakeHost(std::filesystem::path path) : path_(std::move(path)) {
        // A failed listen leaves the descriptor at -1, which ok() reports.
        auto fd = pty::rpc::listen_endpoint(path_);
        if (fd) listen_fd_ = *fd;
    }
    ~FakeHost() {
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }
    const std::filesystem::path& path() const { return path_; }
    bool ok() const { return listen_fd_ >= 0; }

    struct Conn {
        int fd = -1;
        std::unique_ptr<pty::rpc::FdReader> reader;
        ~Conn() { close(); }
        void close() {
            if (fd >= 0) ::close(fd);
            // Lets a test hang up early without the destructor closing the number again.
            fd = -1;
        }
        // The next request, or none when the client went away.
        std::optional<pty::rpc::PtyRequest> next() {
            std::uint8_t head[4];
            std::string err;
            if (reader->read_exact(head, 4, std::nullopt, err) != pty::rpc::FdReader::Status::Ok) return std::nullopt;
            // The length is little-endian: 05 01 00 00 means 261 bytes. The top byte is widened
            // first so its shift stays unsigned.
            std::uint32_t len = head[0] | (head[1] << 8) | (head[2] << 16) | (std::uint32_t(head[3]) << 24);
            pty::rpc::Bytes p(len);
            if (reader->read_exact(p.data(), len, std::nullopt, err) != pty::rpc::FdReader::Status::Ok) return std::nullopt;
            auto r = pty::rpc::decode_request(p.data(), p.size());
            if (!r) return std::nullopt;
            return *r;
        }
        void send(const pty::rpc::PtyResponse& r) { (void)pty::rpc::write_frame(fd, pty::rpc::encode_response(r)); }
        // Reads hello and answers welcome.
        bool welcome() {
            auto h = next();
            if (!h || !std::holds_alternative<pty::rpc::request::Hello>(*h)) return false;
            send(pty::rpc::response::Welcome{1, "fake"});
            return true;
        }
    };
    std::unique_ptr<Conn> accept() {
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return nullptr;
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->reader = std::make_unique<pty::rpc::FdReader>(fd);
        return c;
    }

private:
    std::filesystem::path path_;
    int listen_fd_ = -1;
};

}  // namespace tarnlex::pty::test
