#pragma once
// A private X server for one test: Xvfb on a display number it picks itself (-displayfd), so
// parallel tests never collide. Long-lived, so it is started here rather than by the runner,
// which waits for its children to end.
#include <string>

namespace tarnlex::testing {

class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    // ":N", or empty when no server could start (error() says why).
    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }

private:
    int pid_ = -1;
    std::string display_;
    std::string error_;
};

}  // namespace tarnlex::testing
