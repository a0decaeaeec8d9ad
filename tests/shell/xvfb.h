#pragma once
// An X server for tests: Xvfb (or another server given by its command line) on a display number
// it picks itself (-displayfd), so parallel runs never collide. Long-lived, so it is started here rather than by the runner, which waits
// for its children to end. Private to one test, or shared by the tests of one ctest run.
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnlex::testing {

// What test-bin/shared_xvfb wrote to `file` ("<display number> <pid>"), when it reads as such.
struct SharedDisplay {
    int number = -1;
    pid_t pid = -1;
};
std::optional<SharedDisplay> read_shared_display(const std::filesystem::path& file);

class Xvfb {
public:
    Xvfb();
    // The server named in shared_file ("<display number> <pid>", written by test-bin/shared_xvfb
    // for a whole ctest run) while it still runs; else a private one.
    explicit Xvfb(const std::filesystem::path& shared_file);
    // Another server: its program and arguments, to which "-displayfd <fd>" is added.
    explicit Xvfb(std::vector<std::string> server);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    // ":N", or empty when no server could start (error() says why).
    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }
    // The server's pid, which this object no longer stops: the caller owns the server now.
    pid_t release();

private:
    void start(std::vector<std::string> args);
    bool adopt(const std::filesystem::path& shared_file);
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

}  // namespace tarnlex::testing
