#pragma once
// The built stdio bridge as a client starts it: its standard input and output on pipes of the
// test, written and read a line at a time with bounded waits.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

#include "core/long_lived_child.h"

namespace tarnlex::mcp_host::testing {

// The next line read from fd (what came after it stays in `buffer`); none when the peer closed
// or, then `timed_out`, when nothing came in time.
struct LineRead {
    std::optional<std::string> line;
    bool timed_out = false;
};
LineRead read_line(int fd, std::string& buffer, std::chrono::milliseconds limit);

class BridgeChild {
public:
    // tarnlex-mcp reading this endpoint file.
    explicit BridgeChild(const std::filesystem::path& endpoint_file);
    ~BridgeChild();
    BridgeChild(const BridgeChild&) = delete;
    BridgeChild& operator=(const BridgeChild&) = delete;

    bool send(const std::string& text);
    // Bytes sent that nobody has read yet.
    int unread() const;
    // Bytes answered that the test has not read yet.
    int unread_output() const;
    // The bridge's output pipe holds no more than `bytes`, so a writer blocks sooner.
    bool shrink_output(int bytes);
    // The next answered line; none when the bridge's output ended or nothing came in time.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The client's input ends.
    void close_input();
    // How the bridge ended, once it has (within the limit).
    std::optional<core::ExitStatus> exit(std::chrono::milliseconds limit = std::chrono::seconds(30));
    void kill();

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
};

}  // namespace tarnlex::mcp_host::testing
