/*
 * Runs the bridge program as a child with two pipes as its standard input and output, so that a
 * test can act as its client. The constructor spawns the child and keeps one end of each pipe.
 * Text goes out through send; answers come back through read_line, which leaves the bytes after a
 * newline in buffer_ for the next call. close_input and exit mark what is gone with -1, so the
 * destructor neither closes nor stops it a second time.
 */
#include "mcp_host/bridge_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "support/paths.h"

namespace tarnlex::mcp_host::testing {

LineRead read_line(int fd, std::string& buffer, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The buffer is looked at before the clock, so a line already held is returned even with a
        // limit of zero.
        if (const auto end = buffer.find('\n'); end != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return {std::move(line), false};
        }
        // The deadline is fixed on entry, so bytes that trickle in do not extend it: with a limit
        // of 200 ms, half a line after 150 ms leaves 50 ms for the rest.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {std::nullopt, true};
        char chunk[65536];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) return {};
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

BridgeChild::BridgeChild(const std::filesystem::path& endpoint_file) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipes";
        return;
    }
    core::Command cmd;
    cmd.program = (::tarnlex::testing::binary_dir() / "bin" / "tarnlex-mcp").string();
    cmd.env["TARNLEX_RPC_ENDPOINT"] = endpoint_file.string();
    auto pid = core::spawn_child(cmd, {in[0], out[1], core::kStdioDevNull}, true);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed here by now. With out[1] still open in the test, a read from
    // out[0] would never meet the end of the bridge's output.
    to_ = in[1];
    from_ = out[0];
    EXPECT_TRUE(pid) << pid.error();
    if (pid) pid_ = *pid;
}

BridgeChild::~BridgeChild() {
    close_input();
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) core::stop_child(pid_, std::chrono::seconds(5));
}

// A write may take only part of the text, so the rest is sent in turn. It blocks while the pipe is
// full and nobody reads.
bool BridgeChild::send(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t written = ::write(to_, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

namespace {

int unread_of(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace

int BridgeChild::unread() const { return unread_of(to_); }

int BridgeChild::unread_output() const { return unread_of(from_); }

// The kernel rounds the size up and answers the capacity it set, so this is true only for a size
// it can set exactly: 4096 fits where pages are 4 KiB, 5000 would become 8192.
bool BridgeChild::shrink_output(int bytes) { return ::fcntl(from_, F_SETPIPE_SZ, bytes) == bytes; }

std::optional<std::string> BridgeChild::line(std::chrono::milliseconds limit) { return read_line(from_, buffer_, limit).line; }

void BridgeChild::close_input() {
    if (to_ >= 0) ::close(std::exchange(to_, -1));
}

std::optional<core::ExitStatus> BridgeChild::exit(std::chrono::milliseconds limit) {
    auto status = core::wait_for_exit(pid_, limit);
    // The child has been waited for and its pid may be given to another process, so kill and the
    // destructor must not use it again.
    if (status) pid_ = -1;
    return status;
}

void BridgeChild::kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

}  // namespace tarnlex::mcp_host::testing
